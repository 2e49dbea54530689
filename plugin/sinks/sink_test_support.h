// Test helpers for the sink host: a temporary installation (its own registry, "Install path"
// folder with Sinks/<name>/ holding a test sink library), the recorder that the test sinks
// report to (its address is in the environment variable QM_TEST_SINK_RECORDER from program
// start), and a reader of the queued log messages.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillmarsh/sink.h"
#include "tests/support/registry_fixture.h"

namespace qm::sinks_test {

// The test sink libraries (built beside the test program; QM_TEST_SINK_SUFFIX is the system's
// ".so" or ".dll").
inline constexpr char kRecordingSink[] = "QMTestRecordingSink" QM_TEST_SINK_SUFFIX;
inline constexpr char kNullSink[] = "QMTestNullSink" QM_TEST_SINK_SUFFIX;
inline constexpr char kNoEntrySink[] = "QMTestNoEntrySink" QM_TEST_SINK_SUFFIX;
inline constexpr char kThrowingSink[] = "QMTestThrowingSink" QM_TEST_SINK_SUFFIX;
inline constexpr char kNoReleaseSink[] = "QMTestNoReleaseSink" QM_TEST_SINK_SUFFIX;

struct SinkEvent {
  std::string sink;  // last part of the sink's registry key; empty before its Init
  std::string event;
  intptr_t value;
};

// What the test sinks reported, process-wide. "ts" events are counted, not listed.
class SinkRecorder {
 public:
  static SinkRecorder& Get();
  void Record(const char16_t* key, const char* event, intptr_t value);
  // Runs for every listed event after it is recorded, on the sink's calling thread (outside the
  // recorder's lock), so a test can hold a sink inside a call. Cleared by Clear.
  void SetHook(std::function<void(const SinkEvent&)> hook);
  void Clear();
  std::vector<SinkEvent> Events();
  // The event names of one sink, in order ("" = events without a sink name).
  std::vector<std::string> EventsOf(const std::string& sink);
  int64_t TsBytes(const std::string& sink);
  int64_t TsOutsideCalls();
  // The value of the last event of that name for the sink (0 when none).
  intptr_t LastValue(const std::string& sink, const std::string& event);

 private:
  std::mutex lock_;
  std::vector<SinkEvent> events_;
  std::map<std::string, int64_t> tsBytes_;
  int64_t tsOutside_ = 0;
  std::function<void(const SinkEvent&)> hook_;
};

// One sink entry of the registry file.
struct SinkEntry {
  std::string name;
  std::optional<uint32_t> active{};          // no "Active" value when empty
  std::optional<std::string> sinkControl{};  // no "SinkControl" value when empty
  const char* library = nullptr;             // test sink placed at Sinks/<name>/<sinkControl>
};

// A temporary installation; removed (with its registry) at destruction.
class TempInstall {
 public:
  // Writes the registry: "Install path" (unless withInstallPath is false), the sinks, then
  // extra text (".reg" lines). Each write is a new version, so the registry re-reads it. A sink
  // library is a link to the built one on Linux and a copy on Windows (made once per place).
  void Write(const std::vector<SinkEntry>& sinks, const std::string& extra = {},
             bool withInstallPath = true);
  const std::string& Dir() const { return dir_; }

 private:
  qm::test_support::RegistryFixture registry_{"qm_sinks_test"};
  const std::string dir_ = registry_.Dir().string();
};

// Takes every queued log message out of the log writer (the writer keeps the last ten).
std::vector<std::u16string> DrainLog();
bool HasLine(const std::vector<std::u16string>& lines, const std::u16string& text);

}  // namespace qm::sinks_test
