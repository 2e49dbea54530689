#include "plugin/sinks/sink_test_support.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/log_writer.h"
#include "platform/process/environment.h"
#include "platform/text/text.h"

namespace qm::sinks_test {

namespace {

// Where the test sinks are built: beside the programs on Windows (where it finds DLLs), in lib/
// elsewhere.
#ifdef _WIN32
constexpr char kTestSinkDir[] = QM_BIN_DIR;
#else
constexpr char kTestSinkDir[] = QM_LIB_DIR;
#endif

void RecordSinkEvent(const QM_WCHAR* key, const char* event, intptr_t value) {
  SinkRecorder::Get().Record(key, event, value);
}

// Published at program start, before any test loads a sink.
[[maybe_unused]] const bool kRecorderPublished = [] {
  char address[32];
  std::snprintf(address, sizeof address, "%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&RecordSinkEvent)));
  return qm::platform::SetEnvironmentVariable("QM_TEST_SINK_RECORDER", address);
}();

}  // namespace

SinkRecorder& SinkRecorder::Get() {
  static SinkRecorder recorder;
  return recorder;
}

void SinkRecorder::Record(const char16_t* key, const char* event, intptr_t value) {
  std::string sink;
  if (key != nullptr) {
    const std::u16string_view k(key);
    const size_t slash = k.rfind(u'\\');
    sink = qm::platform::Utf16ToUtf8(slash == k.npos ? k : k.substr(slash + 1));
  }
  const std::string name(event);
  std::function<void(const SinkEvent&)> hook;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (name == "ts") {
      tsBytes_[sink] += value;
      return;
    }
    if (name == "ts-outside") ++tsOutside_;
    events_.push_back({sink, name, value});
    hook = hook_;
  }
  if (hook) hook({sink, name, value});
}

void SinkRecorder::SetHook(std::function<void(const SinkEvent&)> hook) {
  std::lock_guard<std::mutex> guard(lock_);
  hook_ = std::move(hook);
}

void SinkRecorder::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  hook_ = nullptr;
  events_.clear();
  tsBytes_.clear();
  tsOutside_ = 0;
}

std::vector<SinkEvent> SinkRecorder::Events() {
  std::lock_guard<std::mutex> guard(lock_);
  return events_;
}

std::vector<std::string> SinkRecorder::EventsOf(const std::string& sink) {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::string> names;
  for (const SinkEvent& e : events_) {
    if (e.sink == sink) names.push_back(e.event);
  }
  return names;
}

int64_t SinkRecorder::TsBytes(const std::string& sink) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = tsBytes_.find(sink);
  return it == tsBytes_.end() ? 0 : it->second;
}

int64_t SinkRecorder::TsOutsideCalls() {
  std::lock_guard<std::mutex> guard(lock_);
  return tsOutside_;
}

intptr_t SinkRecorder::LastValue(const std::string& sink, const std::string& event) {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
    if (it->sink == sink && it->event == event) return it->value;
  }
  return 0;
}

void TempInstall::Write(const std::vector<SinkEntry>& sinks, const std::string& extra,
                        bool withInstallPath) {
  namespace fs = std::filesystem;
  using qm::test_support::RegString;
  std::string body = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh]\r\n";
  if (withInstallPath) body += "\"Install path\"=" + RegString(dir_ + "\\") + "\r\n";
  if (!sinks.empty()) body += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\Sinks]\r\n";
  for (const SinkEntry& sink : sinks) {
    body += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\Sinks\\" + sink.name + "]\r\n";
    if (sink.active) {
      char number[16];
      std::snprintf(number, sizeof number, "%08x", *sink.active);
      body += std::string("\"Active\"=dword:") + number + "\r\n";
    }
    if (sink.sinkControl) body += "\"SinkControl\"=" + RegString(*sink.sinkControl) + "\r\n";
    if (sink.library != nullptr && sink.sinkControl) {
      const fs::path folder = fs::path(dir_) / "Sinks" / sink.name;
      fs::create_directories(folder);
      const fs::path place = folder / *sink.sinkControl;
      const fs::path built = fs::path(kTestSinkDir) / sink.library;
      std::error_code ignored;
      fs::remove(place, ignored);
#ifdef _WIN32
      // A loaded library cannot be removed on Windows: the copy already there stays.
      if (!fs::exists(place)) fs::copy_file(built, place);
#else
      fs::create_symlink(built, place);
#endif
    }
  }
  body += extra;
  registry_.Write(body);
}

std::vector<std::u16string> DrainLog() {
  std::vector<std::u16string> lines;
  LogRecord record;
  while (CQMGELogWriter::GetInstance()->PopMessage(&record) != 0) lines.emplace_back(record.text);
  return lines;
}

bool HasLine(const std::vector<std::u16string>& lines, const std::u16string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

}  // namespace qm::sinks_test
