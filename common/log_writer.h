// CQMGELogWriter: the process-wide log writer.
// Threads: any thread may log at any time. A logging call only moves one record between the
// pending queue and the free pool under the writer's lock and formats into it: it never touches
// the file system and never waits for the log file thread.
// Memory: exactly 10 records, created at construction; when all 10 are pending the oldest
// pending message is overwritten.
// The object starts with the IQMSRVLogging interface (a table of function pointers), so code
// outside the system (a sink built separately) can call Log through it; the table's Log takes
// the interface pointer first and returns 1.
// Lifetime: GetInstance constructs the writer on first use in static storage and never destroys
// it. The records and both lists live inside the object, so nothing is torn down at exit or
// unload: a static object destroyed later (and logging from its destructor) still finds a working
// writer, and the memory goes with the library. (The lock is not trivially destructible with
// every threads library, so the object is kept alive this way rather than by its type.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <span>

#include "platform/sync/manual_reset_event.h"
#include "platform/text/format.h"
#include "quillmarsh/logging.h"

// The level of a line: the C contract's QMLogLevel (quillmarsh/logging.h) as a C++ type. The record
// and the interface carry it as a 32-bit number.
enum class LogLevel : int32_t {
  Error = QM_LOG_ERROR,
  Warning = QM_LOG_WARNING,
  Info = QM_LOG_INFO,
  Always = QM_LOG_ALWAYS,
};
static_assert(static_cast<int32_t>(LogLevel::Error) == 1 &&
              static_cast<int32_t>(LogLevel::Warning) == 1);
static_assert(static_cast<int32_t>(LogLevel::Info) == 2 &&
              static_cast<int32_t>(LogLevel::Always) == 4);

// One queued message.
struct LogRecord {
  struct CalendarTime {  // broken-down local time, as C's struct tm
    int32_t tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year, tm_wday, tm_yday, tm_isdst;

    std::tm ToTm() const {
      std::tm t{};
      t.tm_sec = tm_sec;
      t.tm_min = tm_min;
      t.tm_hour = tm_hour;
      t.tm_mday = tm_mday;
      t.tm_mon = tm_mon;
      t.tm_year = tm_year;
      t.tm_wday = tm_wday;
      t.tm_yday = tm_yday;
      t.tm_isdst = tm_isdst;
      return t;
    }
  } time;
  int32_t level;
  char16_t text[1024];  // NUL-terminated; at most 1023 characters are stored
};
static_assert(sizeof(LogRecord::CalendarTime) == 9 * 4);
static_assert(offsetof(LogRecord, level) == 36 && offsetof(LogRecord, text) == 40);
static_assert(sizeof(LogRecord) == 40 + 1024 * 2);

class CQMGELogWriter : public IQMSRVLogging {
 public:
  static constexpr int kRecordCount = 10;
  static constexpr int kTextUnits = 1024;

  static CQMGELogWriter* GetInstance();

  CQMGELogWriter();
  CQMGELogWriter(const CQMGELogWriter&) = delete;
  CQMGELogWriter& operator=(const CQMGELogWriter&) = delete;

  // printf-style message with the wvnsprintfW rules of platform/text/format.h.
  template <class... Args>
  void LogFormat(LogLevel level, const char16_t* format, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      LogFormatV(level, format, {});
    } else {
      const qm::platform::FormatArg list[] = {qm::platform::FormatArg(args)...};
      LogFormatV(level, format, list);
    }
  }
  void LogFormatV(LogLevel level, const char16_t* format,
                  std::span<const qm::platform::FormatArg> args);

  // The interface operation, also callable directly: copies text cut to 1023 characters
  // (a null text is logged as an empty one). Through the interface the level is any 32-bit
  // number a sink passes; the log file thread filters it like the system's own levels.
  void Log(LogLevel level, const char16_t* text);
  void LogRaw(int32_t level, const char16_t* text);

  // Log file thread only: copies the oldest pending record into *record, returns it to the
  // free pool and returns 1; returns 0 when nothing is pending.
  int32_t PopMessage(LogRecord* record);

  // Log file thread only: an event set (under the writer's lock) whenever half of the records
  // are pending, so a burst of messages wakes the thread before the pool overflows and the
  // oldest messages are lost. Null: no event.
  static constexpr int kWakeThreshold = kRecordCount / 2;
  void SetWakeEvent(qm::platform::ManualResetEvent* event);

 private:
  // Moves a record to the end of the pending queue (from the free pool, or the oldest pending
  // one when the pool is empty) and fills it. Never allocates.
  void Queue(int32_t level, const LogRecord::CalendarTime& time, const char16_t* text,
             std::size_t length);

  // Guards both lists. Not recursive: nothing called under it logs.
  std::mutex lock_;
  // The pending queue: a ring of record pointers, oldest first at pendingHead_.
  LogRecord* pending_[kRecordCount];
  int pendingHead_ = 0;
  int pendingCount_ = 0;
  // The free pool: record pointers, taken from the front.
  LogRecord* free_[kRecordCount];
  int freeCount_ = 0;
  // The records themselves, created zero-filled; each is always in exactly one list.
  LogRecord records_[kRecordCount];
  qm::platform::ManualResetEvent* wakeEvent_ = nullptr;  // not owned; guarded by lock_
};

// Formats one line onto the process-wide writer: QMLog(LogLevel::Error, u"Error. C::Op. %d", n).
template <class... Args>
void QMLog(LogLevel level, const char16_t* format, const Args&... args) {
  CQMGELogWriter::GetInstance()->LogFormat(level, format, args...);
}
