#include "plugin/epg/epg_callback_handler.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/lib_settings.h"
#include "common/log_writer.h"
#include "common/setup_problem.h"
#include "platform/process/file_replace.h"
#include "platform/process/paths.h"
#include "platform/sync/timer_service.h"
#include "platform/text/format.h"
#include "platform/text/text.h"

namespace pf = qm::platform;

CQMTUEPGCallbackHandler::CQMTUEPGCallbackHandler(CQMGELibSettings* settings) : settings_(settings) {
  // Temporaries of a writer that crashed mid-write would otherwise stay in the folder for good.
  std::u16string dir;
  if (settings_->GetEPGListingsDir(dir) != 0 && !dir.empty()) pf::RemoveStaleReplacementFiles(dir);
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
  {
    pf::CriticalSectionGuard guard(lock_);
    if (std::find(writtenFrequencies_.begin(), writtenFrequencies_.end(), frequency) !=
        writtenFrequencies_.end())
      return 1;  // the first listing of a frequency wins
  }
  // Outside the lock: the write may hang (a listings folder on a share that went away).
  std::u16string dir;
  if (settings_->GetEPGListingsDir(dir) != 0 && !dir.empty() && listing != nullptr) {
    const std::u16string path = ListingPath(dir, frequency);
    errno = 0;
    if (!WriteListingFile(path, listing)) {
      const int error = errno;
      QMReportSetupProblem(
          SetupSeverity::Error, u"CQMTUEPGCallbackHandler::OnEPGScheduleData",
          pf::FormatToString(u"Listing file %s cannot be written (%s); the listing already "
                             u"there, if any, is kept. Make the listings folder "
                             u"(\"EPGListingsDir\") writable and give it free space",
                             pf::Utf8ToUtf16(pf::ToNativePath(path)),
                             pf::Utf8ToUtf16(error != 0 ? std::strerror(error) : "unknown error")));
    }
  }
  pf::CriticalSectionGuard guard(lock_);
  writtenFrequencies_.push_back(frequency);
  return 1;
}

std::vector<int32_t> CQMTUEPGCallbackHandler::GetWrittenFrequencies() const {
  pf::CriticalSectionGuard guard(lock_);
  return writtenFrequencies_;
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
  if (!pf::CreateParentDirectories(path)) return false;
  return pf::ReplaceFileContents(path, pf::Utf16ToUtf8(std::u16string_view(text)));
}
