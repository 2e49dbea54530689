#include "plugin/tuning/channel_changer.h"

#include "common/lib_settings.h"
#include "common/log_writer.h"
#include "platform/sync/thread.h"
#include "plugin/core/source_control_base.h"

namespace pf = qm::platform;

CQMTUChannelChanger::CQMTUChannelChanger(CQMTSSourceControlBase* source, CQMGELibSettings* settings)
    : source_(source), settings_(settings) {
  timeout_ = settings_->GetChChangeTimeout();
  filterId_ = source_->SetCMDFilter(ChannelChangeAcqCallback, this);
}

CQMTUChannelChanger::~CQMTUChannelChanger() {
  // Once the filter is gone no acknowledgement can arrive, so a change in progress ends by its
  // timeout at the latest.
  source_->RemoveCMDFilter(filterId_);
  while (state_.load() != kStateIdle) pf::Sleep(kDestroyPollMs);
}

int32_t CQMTUChannelChanger::ChangeChannel(const TuningParams* tuning) {
  CQMGELogWriter* log = CQMGELogWriter::GetInstance();
  const int32_t frequency = tuning->frequency;
  log->LogFormat(LogLevel::Info,
                 u"Info. CQMTUChannelChanger::ChangeChannel. Channel change request with freq %d "
                 u"has arrived",
                 frequency);

  int32_t accepted = 0;
  {
    pf::CriticalSectionGuard guard(lock_);
    if (state_.load() != kStateIdle) {
      // Logged after the lock is left, as the request is refused.
      accepted = -1;
    } else {
      state_ = kStateChanging;
      accepted = source_->ChangeChannel(tuning) != 0 ? 1 : 0;
      // Reset only after the source accepted and still under the lock: an acknowledgement that
      // the source's switch already produced waits for the lock and then sets the event anew.
      if (accepted == 1) event_.Reset();
    }
  }
  if (accepted < 0) {
    log->LogFormat(LogLevel::Error,
                   u"Error. CQMTUChannelChanger::ChangeChannel. Channel change request is arrived "
                   u"while another one is not finished yet");
    return 0;
  }
  if (accepted == 0) {
    log->LogFormat(LogLevel::Error,
                   u"Error. CQMTUChannelChanger::ChangeChannel. Channel change for frequency %d "
                   u"failed at source",
                   frequency);
    state_ = kStateIdle;
    return 0;
  }

  if (event_.Wait(timeout_)) {
    state_ = kStateIdle;
    return 1;
  }
  log->LogFormat(LogLevel::Error,
                 u"Error. CQMTUChannelChanger::ChangeChannel. Channel change for frequency %d has "
                 u"timed out",
                 frequency);
  state_ = kStateIdle;
  return 0;
}

int32_t QM_STDCALL CQMTUChannelChanger::ChannelChangeAcqCallback(int32_t command, intptr_t,
                                                                 void* context) {
  static_cast<CQMTUChannelChanger*>(context)->OnAcknowledgement(command);
  return 0;
}

void CQMTUChannelChanger::OnAcknowledgement(int32_t command) {
  pf::CriticalSectionGuard guard(lock_);
  if (command != kQMCommandChannelChanged) return;
  CQMGELogWriter* log = CQMGELogWriter::GetInstance();
  if (state_.load() == kStateChanging) {
    log->LogFormat(LogLevel::Info,
                   u"Info. CQMTUChannelChanger::ChannelChangeAcqCallback. Channel is changed");
    event_.Set();
  } else {
    log->LogFormat(LogLevel::Warning,
                   u"Warning. CQMTUChannelChanger::ChannelChangeAcqCallback. Incoming channel "
                   u"change acknowledgement while in idle state");
  }
}
