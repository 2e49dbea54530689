#include "common/log_writer.h"

#include <algorithm>
#include <ctime>
#include <new>

#include "platform/sync/local_time.h"

namespace {

int32_t QM_STDCALL LogThunk(IQMSRVLogging* self, int32_t level, const QM_WCHAR* text) {
  static_cast<CQMGELogWriter*>(self)->LogRaw(level, text);
  return 1;
}

constexpr IQMSRVLoggingVtbl kLoggingVtbl = {&LogThunk};

LogRecord::CalendarTime LocalTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  qm::platform::LocalTime(now, &tm);
  return {tm.tm_sec,  tm.tm_min,  tm.tm_hour, tm.tm_mday, tm.tm_mon,
          tm.tm_year, tm.tm_wday, tm.tm_yday, tm.tm_isdst};
}

constexpr std::size_t kMaxTextLength = CQMGELogWriter::kTextUnits - 1;

}  // namespace

// Nothing to tear down at exit or unload (see the header): the instance lives in static storage
// whose destructor is never registered.
CQMGELogWriter* CQMGELogWriter::GetInstance() {
  alignas(CQMGELogWriter) static unsigned char storage[sizeof(CQMGELogWriter)];
  static CQMGELogWriter* const writer = new (storage) CQMGELogWriter();
  return writer;
}

CQMGELogWriter::CQMGELogWriter() : IQMSRVLogging{&kLoggingVtbl}, records_{} {
  for (LogRecord& record : records_) free_[freeCount_++] = &record;
}

void CQMGELogWriter::LogFormatV(LogLevel level, const char16_t* format,
                                std::span<const qm::platform::FormatArg> args) {
  // Formatted outside the lock; only the copy into the record is done under it.
  const LogRecord::CalendarTime time = LocalTimeNow();
  char16_t text[kTextUnits];
  text[0] = u'\0';
  if (format != nullptr) qm::platform::FormatV(text, kTextUnits, format, args);
  text[kTextUnits - 1] = u'\0';
  std::size_t length = 0;
  while (text[length] != u'\0') ++length;
  Queue(static_cast<int32_t>(level), time, text, length);
}

void CQMGELogWriter::Log(LogLevel level, const char16_t* text) {
  LogRaw(static_cast<int32_t>(level), text);
}

void CQMGELogWriter::LogRaw(int32_t level, const char16_t* text) {
  const LogRecord::CalendarTime time = LocalTimeNow();
  std::size_t length = 0;
  if (text != nullptr) {
    while (length < kMaxTextLength && text[length] != u'\0') ++length;
  }
  Queue(level, time, text, length);
}

void CQMGELogWriter::Queue(int32_t level, const LogRecord::CalendarTime& time, const char16_t* text,
                           std::size_t length) {
  std::lock_guard<std::mutex> lock(lock_);
  LogRecord* record;
  if (freeCount_ > 0) {
    record = free_[--freeCount_];
    ++pendingCount_;
  } else {
    // All records are pending: the oldest message is lost and its record goes to the end.
    record = pending_[pendingHead_];
    pendingHead_ = (pendingHead_ + 1) % kRecordCount;
  }
  pending_[(pendingHead_ + pendingCount_ - 1) % kRecordCount] = record;
  record->time = time;
  record->level = level;
  if (length != 0) std::copy_n(text, length, record->text);
  record->text[length] = u'\0';
  record->text[kTextUnits - 1] = u'\0';
  if (wakeEvent_ != nullptr && pendingCount_ >= kWakeThreshold) wakeEvent_->Set();
}

void CQMGELogWriter::SetWakeEvent(qm::platform::ManualResetEvent* event) {
  std::lock_guard<std::mutex> lock(lock_);
  wakeEvent_ = event;
}

int32_t CQMGELogWriter::PopMessage(LogRecord* record) {
  if (record == nullptr) return 0;
  std::lock_guard<std::mutex> lock(lock_);
  if (pendingCount_ == 0) return 0;
  LogRecord* oldest = pending_[pendingHead_];
  pendingHead_ = (pendingHead_ + 1) % kRecordCount;
  --pendingCount_;
  *record = *oldest;
  free_[freeCount_++] = oldest;
  return 1;
}
