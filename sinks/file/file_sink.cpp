// FileSink.so: a sample sink that records the converted stream into a file.
// Settings (its registry key): "OutputFile" (string, the file to write; truncated at Start) and
// "Frequency" (number, Hz: the channel it asks for at Start, on a thread of its own, since a
// channel change blocks for up to the host's channel change timeout).
// Threads: OnTSData may come from any delivery thread; writes are serialised by a mutex.
// Stop waits for the request thread, so no host call is made after Stop returns. A second Start
// without a Stop in between is refused (logged): the file and the request thread stay as they are.
// A write that fails (disk full, I/O error) is logged once and closes the file; the rest of the
// stream is dropped until the next Start.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "platform/process/paths.h"
#include "quillmarsh/sink.h"
#include "sinks/support/sink_support.h"

namespace {

using qm::sinks::SinkLog;

// The output file, its path in UTF-8: on Windows through the wide call, so that a path outside
// the ANSI code page opens too.
std::FILE* OpenForWriting(const std::string& path) {
#ifdef _WIN32
  const std::u16string wide = qm::platform::Utf8ToUtf16(path);
  return ::_wfopen(reinterpret_cast<const wchar_t*>(wide.c_str()), L"wb");
#else
  return std::fopen(path.c_str(), "wb");
#endif
}

class FileSink : public IQMSRVSinkControl {
 public:
  FileSink();

  void Init(IQMSRVSinkInitInfo* info) {
    log_.SetWriter(info->lpVtbl->GetLogWriter(info));
    key_ = info->lpVtbl->GetSinkRegistryKey(info);
  }

  void Start(IQMSRVSinkHostTunerControl* tuner) {
    if (started_) {
      log_.Write(SinkLog::kError, "Error. FileSink::Start. The sink is already started");
      return;
    }
    started_ = true;
    const auto output = qm::sinks::ReadRegistryText(key_.c_str(), u"OutputFile");
    if (!output) {
      log_.Write(SinkLog::kError, "Error. FileSink::Start. No OutputFile in the sink's key");
    } else {
      const std::string path = qm::platform::ToNativePath(*output);
      std::lock_guard<std::mutex> guard(fileLock_);
      path_ = path;
      file_ = OpenForWriting(path);
      log_.Write(file_ != nullptr ? SinkLog::kInfo : SinkLog::kError,
                 (file_ != nullptr ? "Info. FileSink::Start. Writing the stream to "
                                   : "Error. FileSink::Start. Unable to create ") +
                     path);
    }
    const auto frequency = qm::sinks::ReadRegistryNumber(key_.c_str(), u"Frequency");
    if (!frequency) {
      log_.Write(SinkLog::kError, "Error. FileSink::Start. No Frequency in the sink's key");
      return;
    }
    TuningParams request = QMDefaultTuningParams();
    request.frequency = static_cast<int32_t>(*frequency);
    requester_ = std::thread([this, tuner, request] {
      const int32_t result = tuner->lpVtbl->ChangeChannel(tuner, &request);
      log_.Write(result != 0 ? SinkLog::kInfo : SinkLog::kError,
                 std::string(result != 0 ? "Info. FileSink::Start. Tuned to frequency "
                                         : "Error. FileSink::Start. Channel change failed, "
                                           "frequency ") +
                     std::to_string(request.frequency));
    });
  }

  void Stop() {
    if (requester_.joinable()) requester_.join();
    std::lock_guard<std::mutex> guard(fileLock_);
    if (file_ != nullptr && std::fclose(file_) != 0) LogWriteError("Stop");
    file_ = nullptr;
    started_ = false;
  }

  void OnChannelChanged(int32_t frequency) {
    log_.Write(SinkLog::kInfo, "Info. FileSink::OnChannelChanged. Another sink tuned to " +
                                   std::to_string(frequency));
  }

  void OnTSData(const uint8_t* data, int32_t length) {
    std::lock_guard<std::mutex> guard(fileLock_);
    if (file_ == nullptr || length <= 0) return;
    const size_t size = static_cast<size_t>(length);
    if (std::fwrite(data, 1, size, file_) != size) {
      LogWriteError("OnTSData");
      std::fclose(file_);
      file_ = nullptr;
    }
  }

 private:
  // Under fileLock_; errno still holds the failed call's reason.
  void LogWriteError(const char* operation) {
    log_.Write(SinkLog::kError, std::string("Error. FileSink::") + operation +
                                    ". Unable to write to " + path_ + " (" + std::strerror(errno) +
                                    ")");
  }

  SinkLog log_;
  std::u16string key_;
  std::mutex fileLock_;
  std::FILE* file_ = nullptr;  // under fileLock_
  std::string path_;           // under fileLock_
  std::thread requester_;
  bool started_ = false;  // the host's Start/Stop thread
};
static_assert(!std::is_polymorphic_v<FileSink>, "the function table starts the object");

FileSink::FileSink() : IQMSRVSinkControl{&qm::sinks::kSinkControlTable<FileSink>} {}

}  // namespace

extern "C" {

QM_EXPORT IQMSRVSinkControl* QM_STDCALL QMSRV_DLLGetSinkControl() { return new FileSink(); }

QM_EXPORT void QM_STDCALL QMSRV_DLLReleaseSinkControl(IQMSRVSinkControl* control) {
  delete static_cast<FileSink*>(control);
}
}
