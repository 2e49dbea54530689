#include "plugin/ts/radio_pacer.h"

#include <mutex>

#include "common/log_writer.h"
#include "plugin/ts/ts_process_routines.h"

namespace {

// a modulo the clock's range, in [0, kClockModulus).
int64_t Wrap(int64_t a) {
  const int64_t r = a % CQMTSRadioPacer::kClockModulus;
  return r < 0 ? r + CQMTSRadioPacer::kClockModulus : r;
}

// The distance of two clock values on the circle of the clock's range.
int64_t ClockDistance(int64_t a, int64_t b) {
  const int64_t d = Wrap(a - b);
  return d > CQMTSRadioPacer::kClockModulus / 2 ? CQMTSRadioPacer::kClockModulus - d : d;
}

}  // namespace

CQMTSRadioPacer::CQMTSRadioPacer() {
  completed_.reserve(kMaxQueuedPES);
  parserPool_.reserve(kMaxQueuedPES + 1);
}

void CQMTSRadioPacer::Reset() {
  std::lock_guard<qm::platform::CriticalSection> lock(lock_);
  baseClock_ = -1;
  runningClock_ = -1;
  driftCounter_ = 0;
  tickCounter_ = 0;
  clockRestarted_ = false;
  queueOverflowLogged_ = false;
}

void CQMTSRadioPacer::Start(uint16_t audioPid) {
  std::lock_guard<qm::platform::CriticalSection> lock(lock_);
  audioPid_ = audioPid;
  currentParser_ = TakeFreshParser();
}

void CQMTSRadioPacer::Stop() {
  std::lock_guard<qm::platform::CriticalSection> lock(lock_);
  currentParser_.reset();
  completed_.clear();
  parserPool_.clear();
}

int32_t CQMTSRadioPacer::GetTickCounter() {
  std::lock_guard<qm::platform::CriticalSection> lock(lock_);
  return tickCounter_;
}

std::unique_ptr<CTSPESPayloadParser> CQMTSRadioPacer::TakeFreshParser() {
  std::unique_ptr<CTSPESPayloadParser> parser;
  if (!parserPool_.empty()) {
    parser = std::move(parserPool_.back());
    parserPool_.pop_back();
  } else {
    parser = std::make_unique<CTSPESPayloadParser>();
  }
  parser->Init(audioPid_);
  return parser;
}

void CQMTSRadioPacer::FollowTimestamp(int64_t timestamp) {
  const int64_t v = Wrap(timestamp - kClockLead);
  if (baseClock_ == -1) {
    baseClock_ = v;
    return;
  }
  const int64_t d = ClockDistance(runningClock_, v) / kDriftUnit;
  if (d < kDriftLimit) {
    driftCounter_ = 0;
    return;
  }
  if (++driftCounter_ > kDriftCountLimit) {
    QMLog(LogLevel::Warning,
          u"CQMTSBDAConverter::ProcessTS. Warning. Resync-ing after clock drift, %I64d", d);
    driftCounter_ = 0;
    runningClock_ = baseClock_ = v;
    tickCounter_ = 0;
    clockRestarted_ = true;
  }
}

void CQMTSRadioPacer::AddPacket(const uint8_t* p) {
  std::lock_guard<qm::platform::CriticalSection> lock(lock_);
  if (currentParser_ == nullptr) return;  // stopped
  if (CTSProcessRoutines::GetPUSI(p)) {
    const int64_t t = CTSProcessRoutines::GetPacketTimestamp(p);
    if (t != -1) FollowTimestamp(t);
  }
  if (currentParser_->AddPacket(p) != 1) return;
  if (static_cast<int32_t>(completed_.size()) < kMaxQueuedPES) {
    completed_.push_back(std::move(currentParser_));
    currentParser_ = TakeFreshParser();
    return;
  }
  // No tick has emptied the queue (no time stamp seen yet, or the timer stalls): drop this PES
  // rather than grow without limit.
  if (!queueOverflowLogged_) {
    queueOverflowLogged_ = true;
    QMLog(LogLevel::Warning,
          u"CQMTSBDAConverter::ProcessTS. Warning. Completed PES queue is full. Dropping PES");
  }
  currentParser_->Init(audioPid_);
}

void CQMTSRadioPacer::Tick(Output& output, int32_t periodMs) {
  std::lock_guard<qm::platform::CriticalSection> lock(lock_);
  if (baseClock_ == -1 || currentParser_ == nullptr) return;  // no clock yet, or stopped
  runningClock_ = Wrap(baseClock_ + int64_t{tickCounter_} * kPcrInterval);

  bool first = true;
  for (std::unique_ptr<CTSPESPayloadParser>& parser : completed_) {
    int64_t pcr = -1;
    bool discontinuity = false;
    if (first) {
      output.EmitTablesIfDue(runningClock_);
      pcr = runningClock_;
      discontinuity = clockRestarted_;
      clockRestarted_ = false;
      first = false;
    }
    output.SendAudioPES(parser->GetBuffer(), parser->GetUnitLength(), pcr, discontinuity);
    parserPool_.push_back(std::move(parser));
  }
  if (first) {
    output.SendPcrOnly(runningClock_, clockRestarted_);
    clockRestarted_ = false;
  }
  completed_.clear();

  output.PadTick(int64_t{periodMs} * kBytesPerSecond / 1000);
  ++tickCounter_;
}
