// E2EScriptSink.so: a sink for the end-to-end tests, built like a third-party sink against
// include/quillmarsh/ only. Its behaviour comes from its registry key (read straight from the
// registry export file named by QUILLMARSH_REGISTRY, written as UTF-8 by the tests):
//   "EventsFile"     one line per call it receives (Init, Start, OnChannelChanged f, FirstTS ...,
//                    Stop, Term, Release) and per request it makes ("ChangeChannel f -> r");
//   "OutputFile"     the converted stream it receives;
//   "Frequency"      (dword) requested once from its own thread after Start, when nonzero;
//   "ControlSocket"  a Unix socket on which the test asks for more requests, one line each:
//                      "change F [PATH]"  ChangeChannel(F); with PATH the stream that follows
//                                         the request goes to PATH (see below); reply: result
//                      "list"             GetFrequencyList(mapped only); reply: "n f1 f2 ..."
//                      "name F"           GetChannelParams(F); reply: "1 NAME" or "0"
//                      "segment PATH"     like a change with PATH, without a request (the host
//                                         changes channel by itself); reply: "ok"
//                      "bytes"            reply: bytes received by OnTSData so far
//   "StopWaitMs"     (dword, default 0) Stop waits this long before it returns; a packet that
//                    arrives meanwhile is a fault (the stream must end before sinks stop)
//   "SegmentGapMs"   (dword, default 150) after a request with a PATH, the first packet that
//                    follows at least this much silence opens PATH: the old channel's stream
//                    ends at once when a change begins and the new one only starts after the
//                    host has tuned, so the silence separates the two.
//   "ThrowAfterBytes" (dword, default 0: never) once the sink has received this many bytes,
//                    every OnTSData throws (event "Throw" for each), as a broken sink would
//   "BlockAfterBytes", "BlockMs" (dwords) once the sink has received this many bytes, one
//                    OnTSData holds the host's delivery thread for BlockMs (events "Block",
//                    "Unblock")
// "FirstTS t" is logged for the first packet after Start and the first packet of each new
// segment, t being milliseconds since the request (or since Start). Faults that the host must
// never cause are logged as lines beginning with "FAULT".
// When the environment names a file in E2E_SINK_MARKERS, the library appends a line "PATH what"
// there when it is loaded ("loaded"), asked for its interface ("get", "get throws") and asked to
// release it ("release", "release null"): what a sink that has no registry key yet can tell.
// Build variant E2E_SINK_THROWS: QMSRV_DLLGetSinkControl throws.
#include <dlfcn.h>
#include <fcntl.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quillmarsh/global_memory.h"
#include "quillmarsh/sink.h"

namespace {

constexpr int kTsPacketSize = 188;
constexpr int kDefaultSegmentGapMs = 150;

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string Narrow(const QM_WCHAR* s) {
  std::string out;
  for (; s && *s; ++s) {
    const char32_t c = *s;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {  // surrogates are kept as they are: names in the tests are in the BMP
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The values of one key of a UTF-8 registry export file: strings and dwords.
struct KeyValues {
  std::vector<std::pair<std::string, std::string>> strings;
  std::vector<std::pair<std::string, uint32_t>> numbers;

  std::string String(const std::string& name) const {
    for (const auto& [n, v] : strings)
      if (EqualNoCase(n, name)) return v;
    return {};
  }
  uint32_t Number(const std::string& name, uint32_t fallback) const {
    for (const auto& [n, v] : numbers)
      if (EqualNoCase(n, name)) return v;
    return fallback;
  }
};

// Reads a quoted .reg string starting after its opening quote; pos ends after the closing one.
std::string ReadQuoted(const std::string& line, std::size_t& pos) {
  std::string out;
  while (pos < line.size() && line[pos] != '"') {
    if (line[pos] == '\\' && pos + 1 < line.size()) ++pos;
    out += line[pos++];
  }
  ++pos;
  return out;
}

KeyValues ReadKey(const std::string& key) {
  KeyValues values;
  const char* file = std::getenv("QUILLMARSH_REGISTRY");
  std::ifstream in(file ? file : "/etc/quillmarsh/quillmarsh.reg");
  const std::string header = "[HKEY_LOCAL_MACHINE\\" + key + "]";
  std::string line;
  bool inKey = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      inKey = EqualNoCase(line, header);
      continue;
    }
    if (!inKey || line.empty() || line[0] != '"') continue;
    std::size_t pos = 1;
    const std::string name = ReadQuoted(line, pos);
    if (pos >= line.size() || line[pos] != '=') continue;
    ++pos;
    if (line.compare(pos, 1, "\"") == 0) {
      ++pos;
      values.strings.emplace_back(name, ReadQuoted(line, pos));
    } else if (line.compare(pos, 6, "dword:") == 0) {
      values.numbers.emplace_back(
          name, static_cast<uint32_t>(std::strtoul(line.c_str() + pos + 6, nullptr, 16)));
    }
  }
  return values;
}

void Mark(const char* what) {
  const char* file = std::getenv("E2E_SINK_MARKERS");
  Dl_info info{};
  if (!file || !dladdr(reinterpret_cast<void*>(&Mark), &info) || !info.dli_fname) return;
  const std::string line = std::string(info.dli_fname) + " " + what + "\n";
  const int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, line.data(), line.size()) < 0) {
  }
  close(fd);
}

__attribute__((constructor)) void OnLoad() { Mark("loaded"); }

class ScriptSink;

// What the host holds: the interface first, so the interface pointer finds its sink.
struct SinkObject {
  IQMSRVSinkControl control;
  ScriptSink* sink;
};

class ScriptSink {
 public:
  ScriptSink();
  ~ScriptSink();

  void Init(IQMSRVSinkInitInfo* info);
  void Term();
  void Start(IQMSRVSinkHostTunerControl* tuner);
  void Stop();
  void OnChannelChanged(int32_t frequency) {
    Event("OnChannelChanged " + std::to_string(frequency));
  }
  void OnTSData(const uint8_t* data, int32_t length);
  IQMSRVSinkControl* Control() { return &object_.control; }

 private:
  SinkObject object_;
  void Event(const std::string& line);
  int32_t Request(int32_t frequency, const std::string& nextOutput);
  void Serve();
  std::string Answer(const std::string& command);

  std::mutex eventsLock_;
  FILE* events_ = nullptr;

  // Output state, guarded by outputLock_ (taken on the host's delivery thread and by requests).
  std::mutex outputLock_;
  FILE* output_ = nullptr;
  std::string pendingOutput_;
  bool segmentPending_ = false;
  bool firstSeen_ = false;
  Clock::time_point requestTime_;
  Clock::time_point lastData_;
  double segmentGapMs_ = kDefaultSegmentGapMs;
  uint32_t stopWaitMs_ = 0;
  long long throwAfterBytes_ = 0;
  long long blockAfterBytes_ = 0;
  uint32_t blockMs_ = 0;
  std::atomic<bool> blocked_{false};

  std::atomic<long long> bytes_{0};
  std::atomic<int> phase_{0};  // 0 before Start, 1 started, 2 stopped
  IQMSRVSinkHostTunerControl* tuner_ = nullptr;
  uint32_t frequency_ = 0;
  std::string socketPath_;
  int listenFd_ = -1;
  std::thread requester_, server_;
};

ScriptSink* Self(IQMSRVSinkControl* self) { return reinterpret_cast<SinkObject*>(self)->sink; }

int32_t QM_STDCALL SinkInit(IQMSRVSinkControl* self, IQMSRVSinkInitInfo* info) {
  Self(self)->Init(info);
  return 1;
}
int32_t QM_STDCALL SinkTerm(IQMSRVSinkControl* self) {
  Self(self)->Term();
  return 1;
}
int32_t QM_STDCALL SinkStart(IQMSRVSinkControl* self, IQMSRVSinkHostTunerControl* tuner) {
  Self(self)->Start(tuner);
  return 1;
}
int32_t QM_STDCALL SinkStop(IQMSRVSinkControl* self) {
  Self(self)->Stop();
  return 1;
}
int32_t QM_STDCALL SinkOnChannelChanged(IQMSRVSinkControl* self, int32_t frequency) {
  Self(self)->OnChannelChanged(frequency);
  return 1;
}
int32_t QM_STDCALL SinkOnTSData(IQMSRVSinkControl* self, const uint8_t* data, int32_t length) {
  Self(self)->OnTSData(data, length);
  return 1;
}

const IQMSRVSinkControlVtbl kTable = {
    SinkInit, SinkTerm, SinkStart, SinkStop, SinkOnChannelChanged, SinkOnTSData};

ScriptSink::ScriptSink() : object_{{&kTable}, this} {
  static_assert(offsetof(SinkObject, control) == 0, "interface first");
}

ScriptSink::~ScriptSink() {
  Event("Release");
  if (output_) std::fclose(output_);
  if (events_) std::fclose(events_);
}

void ScriptSink::Event(const std::string& line) {
  std::lock_guard<std::mutex> guard(eventsLock_);
  if (!events_) return;
  std::fprintf(events_, "%s\n", line.c_str());
  std::fflush(events_);
}

void ScriptSink::Init(IQMSRVSinkInitInfo* info) {
  const KeyValues values = ReadKey(Narrow(info->lpVtbl->GetSinkRegistryKey(info)));
  const std::string eventsPath = values.String("EventsFile");
  if (!eventsPath.empty()) events_ = std::fopen(eventsPath.c_str(), "a");
  const std::string outputPath = values.String("OutputFile");
  if (!outputPath.empty()) output_ = std::fopen(outputPath.c_str(), "wb");
  frequency_ = values.Number("Frequency", 0);
  segmentGapMs_ = values.Number("SegmentGapMs", kDefaultSegmentGapMs);
  stopWaitMs_ = values.Number("StopWaitMs", 0);
  throwAfterBytes_ = values.Number("ThrowAfterBytes", 0);
  blockAfterBytes_ = values.Number("BlockAfterBytes", 0);
  blockMs_ = values.Number("BlockMs", 0);
  socketPath_ = values.String("ControlSocket");
  Event("Init " + Narrow(info->lpVtbl->GetHostVersion(info)) + " " +
        std::to_string(info->lpVtbl->GetChannelChangeTimeout(info)) + " " +
        Narrow(info->lpVtbl->GetSinkDirectory(info)));
}

void ScriptSink::Start(IQMSRVSinkHostTunerControl* tuner) {
  Event("Start");
  tuner_ = tuner;
  {
    std::lock_guard<std::mutex> guard(outputLock_);
    requestTime_ = Clock::now();
  }
  phase_ = 1;
  // Requests leave from the sink's own threads: the host is still starting its plug-in here.
  if (frequency_ != 0) requester_ = std::thread([this] { Request(frequency_, {}); });
  if (!socketPath_.empty()) {
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath_.c_str());
    unlink(socketPath_.c_str());
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listenFd_, 4) != 0) {
      Event("FAULT cannot listen on " + socketPath_);
      close(listenFd_);
      listenFd_ = -1;
    } else {
      server_ = std::thread([this] { Serve(); });
    }
  }
}

void ScriptSink::Stop() {
  phase_ = 2;  // from here on a packet is a fault
  std::this_thread::sleep_for(std::chrono::milliseconds(stopWaitMs_));
  // No host calls after Stop returns: end the control server and wait for requests in flight.
  if (listenFd_ >= 0) shutdown(listenFd_, SHUT_RDWR);
  if (server_.joinable()) server_.join();
  if (listenFd_ >= 0) close(listenFd_);
  listenFd_ = -1;
  if (!socketPath_.empty()) unlink(socketPath_.c_str());
  if (requester_.joinable()) requester_.join();
  std::lock_guard<std::mutex> guard(outputLock_);
  if (output_) std::fflush(output_);
  Event("Stop");
}

void ScriptSink::Term() {
  Event("Term");
  std::lock_guard<std::mutex> guard(outputLock_);
  if (output_) std::fclose(output_);
  output_ = nullptr;
}

void ScriptSink::OnTSData(const uint8_t* data, int32_t length) {
  if (phase_.load() != 1) Event("FAULT OnTSData outside Start..Stop");
  if (length <= 0 || length % kTsPacketSize != 0 ||
      length > kTsPacketSize * QM_SINK_MAX_TS_PACKETS || data[0] != 0x47)
    Event("FAULT OnTSData length " + std::to_string(length));
  const long long received = bytes_.fetch_add(length);
  if (throwAfterBytes_ != 0 && received >= throwAfterBytes_) {
    Event("Throw");
    throw std::runtime_error("this sink's OnTSData fails on purpose");
  }
  if (blockAfterBytes_ != 0 && received >= blockAfterBytes_ && !blocked_.exchange(true)) {
    Event("Block");
    std::this_thread::sleep_for(std::chrono::milliseconds(blockMs_));
    Event("Unblock");
  }
  std::lock_guard<std::mutex> guard(outputLock_);
  const auto now = Clock::now();
  const double silentMs = std::chrono::duration<double, std::milli>(now - lastData_).count();
  if (!firstSeen_ || (segmentPending_ && silentMs >= segmentGapMs_)) {
    char line[64];
    std::snprintf(line, sizeof line, "FirstTS %.1f",
                  std::chrono::duration<double, std::milli>(now - requestTime_).count());
    Event(line);
    if (segmentPending_) {
      if (output_) std::fclose(output_);
      output_ = std::fopen(pendingOutput_.c_str(), "wb");
    }
    segmentPending_ = false;
    firstSeen_ = true;
  }
  lastData_ = now;
  if (output_) std::fwrite(data, 1, static_cast<std::size_t>(length), output_);
}

int32_t ScriptSink::Request(int32_t frequency, const std::string& nextOutput) {
  {
    std::lock_guard<std::mutex> guard(outputLock_);
    requestTime_ = Clock::now();
    if (!nextOutput.empty()) {
      pendingOutput_ = nextOutput;
      segmentPending_ = true;
    }
  }
  TuningParams tuning = QMDefaultTuningParams();
  tuning.frequency = frequency;
  const auto started = Clock::now();
  const int32_t result = tuner_->lpVtbl->ChangeChannel(tuner_, &tuning);
  char line[96];
  std::snprintf(line, sizeof line, "ChangeChannel %d -> %d in %.1f", frequency, result,
                MsSince(started));
  Event(line);
  return result;
}

std::string ScriptSink::Answer(const std::string& command) {
  char path[512] = {0};
  int frequency = 0;
  if (std::sscanf(command.c_str(), "change %d %511s", &frequency, path) >= 1)
    return std::to_string(Request(frequency, path));
  if (std::sscanf(command.c_str(), "segment %511s", path) == 1) {
    std::lock_guard<std::mutex> guard(outputLock_);
    requestTime_ = Clock::now();
    pendingOutput_ = path;
    segmentPending_ = true;
    return "ok";
  }
  if (command == "bytes") return std::to_string(bytes_.load());
  if (command == "list") {
    void* block = nullptr;
    int32_t count = 0;
    if (!tuner_->lpVtbl->GetFrequencyList(tuner_, &block, &count, 0x101)) return "fail";
    std::string reply = std::to_string(count);
    for (int32_t i = 0; i < count; ++i)
      reply += " " + std::to_string(static_cast<const int32_t*>(block)[i]);
    QMGlobalFree(block);
    return reply;
  }
  if (std::sscanf(command.c_str(), "name %d", &frequency) == 1) {
    QM_WCHAR name[QM_SINK_CHANNEL_NAME_UNITS] = {0};
    if (!tuner_->lpVtbl->GetChannelParams(tuner_, frequency, name)) return "0";
    return "1 " + Narrow(name);
  }
  return "unknown command";
}

void ScriptSink::Serve() {
  for (;;) {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string command;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') command += c;
    const std::string reply = Answer(command) + "\n";
    if (write(fd, reply.data(), reply.size()) < 0) Event("FAULT control reply lost");
    close(fd);
  }
}

}  // namespace

#ifdef E2E_SINK_THROWS
constexpr bool kThrowOnGet = true;
#else
constexpr bool kThrowOnGet = false;
#endif

extern "C" QM_EXPORT IQMSRVSinkControl* QM_STDCALL QMSRV_DLLGetSinkControl(void) {
  Mark(kThrowOnGet ? "get throws" : "get");
  if (kThrowOnGet) throw std::runtime_error("this sink fails on purpose");
  return (new ScriptSink)->Control();
}

extern "C" QM_EXPORT void QM_STDCALL QMSRV_DLLReleaseSinkControl(IQMSRVSinkControl* control) {
  Mark(control ? "release" : "release null");
  if (!control) return;
  ScriptSink* sink = Self(control);
  delete sink;
}
