// Child program for platform_sys_test: holds named objects, reports its arguments, exits.
//   args <fd>                    writes its folder and arguments, one a line, to fd
//   exit <code>                  exits with code
//   sleep <ms>                   sleeps, then exits 0
//   hold-semaphore <name> <fd>   takes the named semaphore, writes 'R' to fd, waits to be killed
//   hold-section <name> <fd> <v> creates the named section, writes v at offset 0, writes 'R'
//   read-section <name> <fd>    writes the 32-bit value at offset 0 of the named section, or
//                               "absent" when it does not exist, to fd
//   try-semaphore <name> <fd>   writes "taken" or "free" to fd (whether a 0 ms wait succeeds)
//   timer-exit                   returns from main while a periodic timer ticks (exit code 0)
// Without arguments it writes its folder to the descriptor named by QM_SYS_HELPER_FD.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/ipc/named_section.h"
#include "platform/ipc/named_semaphore.h"
#include "platform/sync/timer_service.h"
#include "platform/text/text.h"

namespace {

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string CurrentFolder() {
  char buffer[4096];
  return getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

[[noreturn]] void WaitToBeKilled() {
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qm::platform;
  if (argc == 1) {
    const char* fd = std::getenv("QM_SYS_HELPER_FD");
    if (fd == nullptr) return 2;
    WriteAll(std::atoi(fd), CurrentFolder() + "\n");
    return 0;
  }
  const std::string mode = argv[1];
  if (mode == "args" && argc >= 3) {
    std::string text = CurrentFolder() + "\n";
    for (int i = 0; i < argc; ++i) text += std::string(argv[i]) + "\n";
    WriteAll(std::atoi(argv[2]), text);
    return 0;
  }
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "sleep" && argc == 3) {
    usleep(static_cast<useconds_t>(std::atoi(argv[2])) * 1000u);
    return 0;
  }
  if (mode == "timer-exit") {
    static std::uint32_t ticks = 0;
    const std::uint32_t id = TimeSetEvent(
        1, 1, [](std::uint32_t, std::uintptr_t) { ++ticks; }, 0, TIME_PERIODIC);
    if (id == 0) return 3;
    usleep(20000);
    return 0;  // the timer is still armed: the service must stop at exit without hanging
  }
  if (mode == "hold-semaphore" && argc == 4) {
    auto semaphore = NamedSemaphore::Create(Utf8ToUtf16(argv[2]), 1, 1);
    if (!semaphore || semaphore->Wait() != WaitResult::kSignalled) return 3;
    WriteAll(std::atoi(argv[3]), "R");
    WaitToBeKilled();
  }
  if (mode == "hold-section" && argc == 5) {
    auto section = NamedSection::Create(Utf8ToUtf16(argv[2]), 12);
    if (!section) return 3;
    auto* view = static_cast<std::uint32_t*>(section->MapView(12));
    if (view == nullptr) return 4;
    view[0] = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 0));
    WriteAll(std::atoi(argv[3]), "R");
    WaitToBeKilled();
  }
  if (mode == "read-section" && argc == 4) {
    auto section = NamedSection::Open(Utf8ToUtf16(argv[2]));
    const auto* view = section ? static_cast<std::uint32_t*>(section->MapView(4)) : nullptr;
    WriteAll(std::atoi(argv[3]), view ? std::to_string(view[0]) : std::string("absent"));
    return 0;
  }
  if (mode == "try-semaphore" && argc == 4) {
    auto semaphore = NamedSemaphore::Create(Utf8ToUtf16(argv[2]), 1, 1);
    if (!semaphore) return 3;
    WriteAll(std::atoi(argv[3]), semaphore->Wait(0) == WaitResult::kSignalled ? "free" : "taken");
    return 0;
  }
  return 2;
}
