#include "common/log_file_thread.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <string_view>
#include <utility>

#include "platform/process/committed_file.h"
#include "platform/process/paths.h"
#include "platform/sync/manual_reset_event.h"
#include "platform/text/debug_output.h"
#include "platform/text/text.h"

namespace {

constexpr int32_t kAlwaysWrittenLevel = 4;
constexpr char kStartedLine[] = "Logging is started\r\n";
constexpr char kLineEnd[] = "\r\n";
constexpr char kTimeSeparator[] = "   ";  // exactly three spaces between time and text
// Room for the longest "%c" rendering of any locale; the Windows-sized buffer of 26 units is
// too small for glibc's "%c" ("Wed Dec 16 08:25:08 2026" plus three spaces needs 28).
constexpr std::size_t kTimeUnits = 128;

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x110000) {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool HasDriveLetter(std::u16string_view path) {
  return path.size() >= 3 &&
         ((path[0] >= u'a' && path[0] <= u'z') || (path[0] >= u'A' && path[0] <= u'Z')) &&
         path[1] == u':' && (path[2] == u'\\' || path[2] == u'/');
}

}  // namespace

struct CQMGELogFileThread::Context {
  Context(std::u16string path, int32_t level, CQMGELogWriter* logWriter)
      : logFilePath(std::move(path)), logLevel(level), writer(logWriter) {}

  const std::u16string logFilePath;
  const int32_t logLevel;
  CQMGELogWriter* const writer;
  std::atomic<int32_t> stopFlag{0};
  // Set when Stop gave up: the thread must not touch the writer any more.
  std::atomic<bool> abandoned{false};
  // Set with the stop flag, so the thread ends without finishing its 100 ms sleep.
  qm::platform::ManualResetEvent wake;
};

CQMGELogFileThread::CQMGELogFileThread(std::u16string logFilePath, int32_t logLevel,
                                       CQMGELogWriter* writer)
    : context_(std::make_shared<Context>(std::move(logFilePath), logLevel, writer)) {}

CQMGELogFileThread::~CQMGELogFileThread() { Stop(); }

bool CQMGELogFileThread::Start() {
  if (!thread_.WaitFor(0)) return false;  // still running
  if (context_->abandoned.load()) {
    context_ =
        std::make_shared<Context>(context_->logFilePath, context_->logLevel, context_->writer);
  }
  context_->stopFlag.store(0);
  context_->wake.Reset();
  std::shared_ptr<Context> context = context_;
  return thread_.Start([context] { Run(*context); }, qm::platform::ThreadPriority::kBelowNormal);
}

bool CQMGELogFileThread::Stop(uint32_t timeoutMs, bool mayAbandon) {
  context_->stopFlag.store(1);
  context_->wake.Set();
  if (thread_.WaitFor(timeoutMs)) return true;
  if (!mayAbandon) {
    const std::string line = "quillmarsh: the log file thread did not end within " +
                             std::to_string(timeoutMs) +
                             " ms; its code is being unloaded, so it is waited for\n";
    std::fputs(line.c_str(), stderr);
    thread_.WaitFor(qm::platform::kInfinite);
    return true;
  }
  context_->abandoned.store(true);
  context_->writer->SetWakeEvent(nullptr);  // the abandoned thread's event must not be set
  thread_.Abandon(context_);
  std::fprintf(stderr,
               "quillmarsh: the log file thread did not end within %u ms and is abandoned\n",
               timeoutMs);
  return false;
}

bool CQMGELogFileThread::Passes(int32_t configuredLevel, int32_t recordLevel) {
  return configuredLevel >= 1 &&
         (recordLevel <= configuredLevel || recordLevel == kAlwaysWrittenLevel);
}

std::string CQMGELogFileThread::FormatFileLine(const LogRecord& record) {
  std::tm tm = record.time.ToTm();

  std::string line;
  wchar_t time[kTimeUnits];
  const std::size_t units = std::wcsftime(time, kTimeUnits, L"%c", &tm);
  if (units != 0) {
    for (std::size_t i = 0; i < units; ++i) AppendUtf8(line, static_cast<char32_t>(time[i]));
  } else {
    char fallback[kTimeUnits];
    line.append(fallback, std::strftime(fallback, sizeof fallback, "%Y-%m-%d %H:%M:%S", &tm));
  }
  line += kTimeSeparator;

  std::size_t length = 0;
  while (length < CQMGELogWriter::kTextUnits - 1 && record.text[length] != u'\0') ++length;
  // A text-mode stream writes every line feed as CR LF; so do we, inside the text as well.
  for (char c : qm::platform::Utf16ToUtf8(std::u16string_view(record.text, length))) {
    if (c == '\n') {
      line += kLineEnd;
    } else {
      line.push_back(c);
    }
  }
  line += kLineEnd;
  return line;
}

// A log file that cannot be opened is a set-up mistake: it is said once on standard error and
// queued as a log message, which reaches the debugger output like every other line.
void CQMGELogFileThread::ReportUnopenedFile(Context& context, const std::string& nativePath,
                                            const std::string& reason) {
  const std::string text = "Log file " + nativePath + " cannot be opened (" + reason +
                           "); log lines go only to the debugger output";
  std::fputs(("quillmarsh: " + text + "\n").c_str(), stderr);
  if (!context.abandoned.load()) {
    context.writer->LogFormat(LogLevel::Error, u"Error. CQMGELogFileThread::Run. %s",
                              qm::platform::Utf8ToUtf16(text));
  }
}

void CQMGELogFileThread::ReportRemovedFile(Context& context, const std::string& nativePath) {
  const std::string text = "Log file " + nativePath +
                           " was removed while it was written; log lines go only to the debugger "
                           "output until its folder exists again. Restore the folder";
  std::fputs(("quillmarsh: " + text + "\n").c_str(), stderr);
  if (!context.abandoned.load()) {
    context.writer->LogFormat(LogLevel::Error, u"Error. CQMGELogFileThread::Run. %s",
                              qm::platform::Utf8ToUtf16(text));
  }
}

void CQMGELogFileThread::Run(Context& context) {
  if (HasDriveLetter(context.logFilePath)) {
    qm::platform::CreateParentDirectories(context.logFilePath);
  }
  const std::string nativePath = qm::platform::ToNativePath(context.logFilePath);
  // A FIFO nobody reads (or a hung file system) blocks here, for good perhaps: the owner must
  // keep this code mapped while the thread may still run.
  qm::platform::CommittedFile file;
  std::string whyNot;
  if (file.Open(nativePath, &whyNot)) {
    file.Append(kStartedLine);
  } else {
    ReportUnopenedFile(context, nativePath, whyNot);
  }

  // A file removed under the thread (its folder deleted, say) would swallow every later line:
  // that is said once, and the file is opened anew as soon as its folder exists again.
  bool lost = false;
  auto watch = [&] {
    if (file.is_open()) {
      if (file.IsStillAt(nativePath)) return;
      file.Close();
      lost = true;
      ReportRemovedFile(context, nativePath);
    }
    if (!lost) return;
    if (HasDriveLetter(context.logFilePath)) {
      qm::platform::CreateParentDirectories(context.logFilePath);
    }
    if (file.Open(nativePath)) {
      lost = false;
      file.Append(kStartedLine);
    }
  };
  LogRecord record;
  auto drain = [&] {
    while (!context.abandoned.load() && context.writer->PopMessage(&record) != 0) {
      if (!Passes(context.logLevel, record.level)) continue;
      watch();  // each line goes to the file at the path, not to one removed meanwhile
      std::u16string debugText(record.text);
      debugText += u'\n';
      const std::string line = file.is_open() ? FormatFileLine(record) : std::string();
      qm::platform::OutputDebugString(debugText);
      if (file.is_open()) file.Append(line);
    }
  };
  // A burst that fills half of the writer's records wakes the thread before the cycle ends.
  if (!context.abandoned.load()) context.writer->SetWakeEvent(&context.wake);
  while (context.stopFlag.load() == 0) {
    watch();
    drain();
    context.wake.Wait(kCycleMs);
    // A stop request sets the flag before the event, so the loop still sees it.
    if (context.stopFlag.load() == 0) context.wake.Reset();
  }
  if (!context.abandoned.load()) context.writer->SetWakeEvent(nullptr);
  // What was queued during the last cycle still goes out, unless the owner gave up on us.
  drain();
  if (file.is_open()) file.Close();
}
