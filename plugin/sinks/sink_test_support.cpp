#include "plugin/sinks/sink_test_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/log_writer.h"
#include "platform/text/text.h"

// Looked up by the test sinks among the program's exported symbols.
extern "C" QM_EXPORT void QMTestSinkRecord(const QM_WCHAR* key, const char* event, intptr_t value) {
  qm::sinks_test::SinkRecorder::Get().Record(key, event, value);
}

namespace qm::sinks_test {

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

namespace {

// ".reg" string escaping: backslash and quote.
std::string RegString(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

void TempInstall::Write(const std::vector<SinkEntry>& sinks, const std::string& extra,
                        bool withInstallPath) {
  namespace fs = std::filesystem;
  std::string body = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh]\r\n";
  if (withInstallPath) body += "\"Install path\"=\"" + RegString(dir_ + "\\") + "\"\r\n";
  if (!sinks.empty()) body += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\Sinks]\r\n";
  for (const SinkEntry& sink : sinks) {
    body += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\Sinks\\" + sink.name + "]\r\n";
    if (sink.active) {
      char number[16];
      std::snprintf(number, sizeof number, "%08x", *sink.active);
      body += std::string("\"Active\"=dword:") + number + "\r\n";
    }
    if (sink.sinkControl) body += "\"SinkControl\"=\"" + RegString(*sink.sinkControl) + "\"\r\n";
    if (sink.library != nullptr && sink.sinkControl) {
      const fs::path folder = fs::path(dir_) / "Sinks" / sink.name;
      fs::create_directories(folder);
      const fs::path link = folder / *sink.sinkControl;
      std::error_code ignored;
      fs::remove(link, ignored);
      fs::create_symlink(fs::path(QM_LIB_DIR) / sink.library, link);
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
