// Child program for the platform tests: holds named objects, reports its arguments, exits.
// <report> is a file path; the answer is written to "<report>.part" and renamed to <report>, so
// the parent sees it complete or not at all.
//   args <report>                    writes its folder and arguments, one a line
//   exit <code>                      exits with code
//   sleep <ms>                       sleeps, then exits 0
//   hold-semaphore <name> <report>   takes the named semaphore, writes "R", waits to be killed
//   hold-section <name> <report> <v> creates the named section, writes v at offset 0, writes "R"
//   read-section <name> <report>     writes the 32-bit value at offset 0 of the named section, or
//                                    "absent" when it does not exist
//   try-semaphore <name> <report>    writes "taken" or "free" (whether a 0 ms wait succeeds)
//   timer-exit                       returns from main while a periodic timer ticks (exit code 0)
// Without arguments it writes its folder to the report named by QM_SYS_HELPER_REPORT.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "platform/ipc/named_section.h"
#include "platform/ipc/named_semaphore.h"
#include "platform/sync/timer_service.h"
#include "platform/text/text.h"

namespace {

void Report(const std::string& path, const std::string& text) {
  const std::string part = path + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::error_code error;
  std::filesystem::rename(part, path, error);
}

std::string CurrentFolder() {
  std::error_code error;
  return std::filesystem::current_path(error).string();
}

[[noreturn]] void WaitToBeKilled() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qm::platform;
  if (argc == 1) {
    const char* report = std::getenv("QM_SYS_HELPER_REPORT");
    if (report == nullptr) return 2;
    Report(report, CurrentFolder() + "\n");
    return 0;
  }
  const std::string mode = argv[1];
  if (mode == "args" && argc >= 3) {
    std::string text = CurrentFolder() + "\n";
    for (int i = 0; i < argc; ++i) text += std::string(argv[i]) + "\n";
    Report(argv[2], text);
    return 0;
  }
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "sleep" && argc == 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    return 0;
  }
  if (mode == "timer-exit") {
    static std::uint32_t ticks = 0;
    const std::uint32_t id = TimeSetEvent(
        1, 1, [](std::uint32_t, std::uintptr_t) { ++ticks; }, 0, TIME_PERIODIC);
    if (id == 0) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;  // the timer is still armed: the service must stop at exit without hanging
  }
  if (mode == "hold-semaphore" && argc == 4) {
    auto semaphore = NamedSemaphore::Create(Utf8ToUtf16(argv[2]), 1, 1);
    if (!semaphore || semaphore->Wait() != WaitResult::kSignalled) return 3;
    Report(argv[3], "R");
    WaitToBeKilled();
  }
  if (mode == "hold-section" && argc == 5) {
    auto section = NamedSection::Create(Utf8ToUtf16(argv[2]), 12);
    if (!section) return 3;
    auto* view = static_cast<std::uint32_t*>(section->MapView(12));
    if (view == nullptr) return 4;
    view[0] = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 0));
    Report(argv[3], "R");
    WaitToBeKilled();
  }
  if (mode == "read-section" && argc == 4) {
    auto section = NamedSection::Open(Utf8ToUtf16(argv[2]));
    const auto* view = section ? static_cast<std::uint32_t*>(section->MapView(4)) : nullptr;
    Report(argv[3], view ? std::to_string(view[0]) : std::string("absent"));
    return 0;
  }
  if (mode == "try-semaphore" && argc == 4) {
    auto semaphore = NamedSemaphore::Create(Utf8ToUtf16(argv[2]), 1, 1);
    if (!semaphore) return 3;
    Report(argv[3], semaphore->Wait(0) == WaitResult::kSignalled ? "free" : "taken");
    return 0;
  }
  return 2;
}
