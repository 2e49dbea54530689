#include "plugin/tuning/stream_handler.h"

#include <algorithm>

#include "common/log_writer.h"
#include "plugin/core/source_control_base.h"
#include "plugin/sinks/sink_manager.h"
#include "plugin/ts/processor_base.h"

namespace pf = qm::platform;

namespace {}  // namespace

CQMTSStreamHandler::CQMTSStreamHandler() = default;

CQMTSStreamHandler::~CQMTSStreamHandler() {
  // The owner calls Term; this only covers an owner that did not (the thread must not outlive us).
  if (state_.load() != kStateNotInitialised || converter_) Term();
}

int32_t CQMTSStreamHandler::Init(CQMTSSourceControlBase* source, CQMTSProcessorBase* converter,
                                 CQMSRVSinkManager* sinkManager) {
  pf::CriticalSectionGuard guard(lock_);
  sinkManager_ = sinkManager;
  source_ = source;
  converter_.reset(converter);
  state_ = kStateIdle;
  if (converter_) {
    converter_->Init(this, source);
  } else {
    QMLog(LogLevel::Error,
          u"Error. CQMTSStreamHandler::Init. No converter is available. Channels will not be "
          u"streamed");
  }

  tuning_ = QMDefaultTuningParams();
  stop_.Reset();
  if (!waitThread_.Start([this] { ProgramInfoWaitThread(); }, pf::ThreadPriority::kTimeCritical)) {
    QMLog(LogLevel::Error,
          u"Error. CQMTSStreamHandler::Init. Unable to start program info wait thread");
  }
  return 1;
}

int32_t CQMTSStreamHandler::Term() {
  {
    pf::CriticalSectionGuard guard(lock_);
    SwitchToIdleState();
    stop_.Set();
  }
  waitThread_.WaitFor(pf::kInfinite);
  pf::CriticalSectionGuard guard(lock_);
  source_ = nullptr;
  state_ = kStateNotInitialised;
  if (converter_) {
    converter_->Term();
    converter_.reset();
  }
  return 1;
}

int32_t CQMTSStreamHandler::StartStreaming(const TuningParams* tuning) {
  pf::CriticalSectionGuard guard(lock_);
  SwitchToWaitingForLockState(*tuning);
  return 1;
}

int32_t CQMTSStreamHandler::StopStreaming() {
  {
    pf::CriticalSectionGuard guard(lock_);
    SwitchToIdleState();
  }
  QMLog(LogLevel::Info, u"Info. CQMTSStreamHandler::StopStreaming. Streaming is stopped");
  return 1;
}

int32_t CQMTSStreamHandler::OnDataReady(const uint8_t* data, int32_t length) {
  if (state_.load() == kStateWaitingSignal) {
    // Only tried: the holder may be stopping the converter, which waits for this delivery.
    pf::CriticalSectionTryGuard guard(lock_);
    if (guard) {
      if (state_.load() == kStateWaitingSignal) SwitchToStreamingState();
    } else {
      // The holder is the wait thread that has just started the converter, or a stop in
      // progress (which ends in Idle whatever this does): switch without the lock rather than
      // drop the stream's first packets.
      int32_t expected = kStateWaitingSignal;
      if (state_.compare_exchange_strong(expected, kStateStreaming)) LogStreamingStarted();
    }
  }
  if (state_.load() == kStateStreaming) Distribute(data, length);
  return 1;
}

int32_t CQMTSStreamHandler::OnStuffingReady(int32_t count) {
  if (state_.load() != kStateStreaming || !converter_) return 1;
  const uint8_t* nulls = converter_->GetNullPackets();
  const int32_t run = converter_->GetNullPacketCount();
  while (count > 0) {
    const int32_t n = std::min(count, run);
    Distribute(nulls, n * CQMTSProcessorBase::kPacketSize);
    count -= n;
  }
  return 1;
}

void CQMTSStreamHandler::Distribute(const uint8_t* data, int32_t length) {
  if (sinkManager_ != nullptr) sinkManager_->DistributeTS(data, length);
}

int32_t CQMTSStreamHandler::SwitchToWaitingForLockState(const TuningParams& tuning) {
  switch (const int32_t state = state_.load()) {
    case kStateIdle:
      if (!converter_) {
        QMLog(LogLevel::Error,
              u"Error. CQMTSStreamHandler::SwitchToWaitingForLockState. No converter is available. "
              u"Streaming cannot start");
        return 0;
      }
      tuning_ = tuning;
      state_ = kStateWaitingLock;
      return 1;
    case kStateWaitingLock:
      QMLog(LogLevel::Error,
            u"Error. CQMTSStreamHandler::SwitchToWaitingForLockState. Direct transition from "
            u"Waiting Lock to Waiting Lock is not supported");
      return 0;
    case kStateWaitingSignal:
      QMLog(LogLevel::Error,
            u"Error. CQMTSStreamHandler::SwitchToWaitingForLockState. Direct transition from "
            u"Waiting Signal to Waiting Lock is not supported");
      return 0;
    case kStateStreaming:
      QMLog(LogLevel::Error,
            u"Error. CQMTSStreamHandler::SwitchToWaitingForLockState. Direct transition from "
            u"Streaming to Waiting is not supported");
      return 0;
    default:
      QMLog(LogLevel::Error,
            u"Error. CQMTSStreamHandler::SwitchToWaitingForLockState. Unknown state %d", state);
      return 0;
  }
}

int32_t CQMTSStreamHandler::SwitchToWaitingForSignalState(const StreamInfo& streamInfo) {
  switch (const int32_t state = state_.load()) {
    case kStateIdle:
      QMLog(LogLevel::Error,
            u"Error. CQMTSStreamHandler::SwitchToWaitingForSignalState. Direct transition from "
            u"Idle to Waiting Signal is not supported");
      return 0;
    case kStateWaitingLock:
      // The state comes first: the converter's first output may arrive before Start returns,
      // and it must find Waiting Signal to be passed on.
      state_ = kStateWaitingSignal;
      converter_->Start(streamInfo, tuning_);
      return 1;
    case kStateWaitingSignal:
      QMLog(LogLevel::Error,
            u"Error. CQMTSStreamHandler::SwitchToWaitingForSignalState. Direct transition from "
            u"Waiting Signal to Waiting Signal is not supported");
      return 0;
    case kStateStreaming:
      QMLog(LogLevel::Error,
            u"Error. CQMTSStreamHandler::SwitchToWaitingForSignalState. Direct transition from "
            u"Streaming to Waiting Signal is not supported");
      return 0;
    default:
      QMLog(LogLevel::Error,
            u"Error. CQMTSStreamHandler::SwitchToWaitingForSignalState. Unknown state %d", state);
      return 0;
  }
}

int32_t CQMTSStreamHandler::SwitchToStreamingState() {
  switch (const int32_t state = state_.load()) {
    case kStateIdle:
      QMLog(LogLevel::Error,
            u"Error. CQMTSStreamHandler::SwitchToStreamingState. Direct transition from Idle to "
            u"Streaming is not supported");
      return 0;
    case kStateWaitingLock:
      QMLog(LogLevel::Error,
            u"Error. CQMTSStreamHandler::SwitchToStreamingState. Direct transition from Waiting "
            u"Lock to Streaming is not supported");
      return 0;
    case kStateWaitingSignal:
      state_ = kStateStreaming;
      LogStreamingStarted();
      return 1;
    case kStateStreaming:
      QMLog(LogLevel::Error,
            u"Error. CQMTSStreamHandler::SwitchToStreamingState. Direct transition from Streaming "
            u"to Streaming is not supported");
      return 0;
    default:
      QMLog(LogLevel::Error, u"Error. CQMTSStreamHandler::SwitchToStreamingState. Unknown state %d",
            state);
      return 0;
  }
}

int32_t CQMTSStreamHandler::SwitchToIdleState() {
  switch (const int32_t state = state_.load()) {
    case kStateIdle:
      return 1;
    case kStateWaitingLock:  // the converter was never started
      state_ = kStateIdle;
      return 1;
    case kStateWaitingSignal:
    case kStateStreaming:
      converter_->Stop();
      state_ = kStateIdle;
      return 1;
    case kStateNotInitialised:
      return 0;
    default:
      QMLog(LogLevel::Error, u"Error. CQMTSStreamHandler::SwitchToIdleState. Unknown state %d",
            state);
      return 0;
  }
}

void CQMTSStreamHandler::LogStreamingStarted() {
  QMLog(LogLevel::Info,
        u"Info. CQMTSStreamHandler::SwitchToStreamingState. Actual streaming is started");
}

void CQMTSStreamHandler::ProgramInfoWaitThread() {
  while (!stop_.IsSet()) {
    {
      pf::CriticalSectionGuard guard(lock_);
      if (state_.load() == kStateWaitingLock && source_ != nullptr) {
        StreamInfo info{};
        if (source_->GetStreamInfo(&info) != 0) SwitchToWaitingForSignalState(info);
      }
    }
    // Waits one poll interval; Term's stop ends the wait at once.
    stop_.Wait(kWaitPollMs);
  }
}
