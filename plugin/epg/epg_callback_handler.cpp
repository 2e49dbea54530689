#include "plugin/epg/epg_callback_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

#include "common/lib_settings.h"
#include "common/log_writer.h"
#include "platform/process/paths.h"
#include "platform/sync/timer_service.h"
#include "platform/text/format.h"
#include "platform/text/text.h"

namespace pf = qm::platform;

namespace {

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

CQMTUEPGCallbackHandler::CQMTUEPGCallbackHandler(CQMGELibSettings* settings) : settings_(settings) {
  const uint32_t timer = pf::TimeSetEvent(settings_->GetEPGParsingTimeout(), kTimerResolutionMs,
                                          EPGParsingTimeoutFunc, reinterpret_cast<uintptr_t>(this),
                                          pf::TIME_ONESHOT | pf::TIME_KILL_SYNCHRONOUS);
  // A callback that ran before the id was stored finds nothing to clear; killing the id of a
  // fired timer later does nothing.
  parsingTimer_ = timer;
}

CQMTUEPGCallbackHandler::~CQMTUEPGCallbackHandler() {
  // Waits for a callback in flight; a fired timer is gone already (id 0 or unknown to the
  // service).
  if (const uint32_t timer = parsingTimer_.exchange(0)) pf::TimeKillEvent(timer);
}

void CQMTUEPGCallbackHandler::SetCompletionCode(int32_t code) {
  pf::CriticalSectionGuard guard(lock_);
  completionCode_ = code;
}

int32_t CQMTUEPGCallbackHandler::NoEPGData() {
  QMLog(LogLevel::Info,
        u"Info. CQMTUEPGCallbackHandler::NoEPGData. No EPG data is detected on a current channel");
  SetCompletionCode(kNoData);
  return 1;
}

int32_t CQMTUEPGCallbackHandler::OnEPGScheduleData(int32_t frequency, const char16_t* listing,
                                                   int32_t) {
  QMLog(LogLevel::Info,
        u"Info. CQMTUEPGCallbackHandler::OnEPGScheduleData. EPG data callback for freq %d",
        frequency);
  if (std::find(writtenFrequencies_.begin(), writtenFrequencies_.end(), frequency) !=
      writtenFrequencies_.end())
    return 1;  // the first listing of a frequency wins
  std::u16string dir;
  if (settings_->GetEPGListingsDir(dir) != 0 && !dir.empty() && listing != nullptr)
    WriteListingFile(ListingPath(dir, frequency), listing);
  writtenFrequencies_.push_back(frequency);
  return 1;
}

int32_t CQMTUEPGCallbackHandler::EPGParsingCompleted() {
  QMLog(LogLevel::Info,
        u"Info. CQMTUEPGCallbackHandler::EPGParsingCompleted. EPG parsing is completed successfuly "
        u"on a current channel");
  SetCompletionCode(kCompleted);
  return 1;
}

void CQMTUEPGCallbackHandler::EPGParsingTimeoutFunc(uint32_t timerId, uintptr_t user) {
  auto* self = reinterpret_cast<CQMTUEPGCallbackHandler*>(user);
  QMLog(LogLevel::Info,
        u"Info. CQMTUEPGCallbackHandler::EPGParsingTimeoutFunc. EPG parsing is timed out on a "
        u"current channel");
  self->SetCompletionCode(kTimedOut);
  uint32_t expected = timerId;
  self->parsingTimer_.compare_exchange_strong(expected, 0);
}

std::u16string CQMTUEPGCallbackHandler::ListingPath(const std::u16string& dir, int32_t frequency) {
  return pf::FormatToString(u"%s\\%d.xml", dir, frequency);
}

bool CQMTUEPGCallbackHandler::WriteListingFile(const std::u16string& path, const char16_t* text) {
  const std::string native = pf::ToNativePath(path);
  const std::size_t slash = native.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : native.substr(0, slash);
  if (!folder.empty() && !pf::CreateDirectories(pf::Utf8ToUtf16(folder))) return false;

  // A name of our own in the same folder (so the rename stays on one file system); created
  // exclusively with the usual file mode, which the umask narrows.
  static std::atomic<uint32_t> counter{0};
  const std::string temporary = native + "." + std::to_string(::getpid()) + "." +
                                std::to_string(counter.fetch_add(1)) + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, pf::Utf16ToUtf8(std::u16string_view(text)));
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || std::rename(temporary.c_str(), native.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}
