#include "plugin/ts/bda_converter.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>

#include "common/log_writer.h"
#include "platform/timer_service.h"

namespace {

// Program stream start codes (the byte after 00 00 01).
constexpr uint8_t kProgramEnd = 0xB9;
constexpr uint8_t kPackHeader = 0xBA;
constexpr uint8_t kSystemHeader = 0xBB;
constexpr uint8_t kProgramStreamMap = 0xBC;
constexpr uint8_t kPrivateStream1 = 0xBD;
constexpr uint8_t kPaddingStream = 0xBE;
constexpr uint8_t kPrivateStream2 = 0xBF;
constexpr uint8_t kDirectory = 0xFF;
constexpr int32_t kPackHeaderFixedSize =
    14; // MPEG-2 pack header before its stuffing
constexpr int32_t kPESFixedHeader =
    6; // start code, stream id, PES_packet_length
constexpr int32_t kPESHeaderDataLengthIndex = 8;
constexpr int32_t kSubStreamHeaderSize =
    4; // sub-stream id, frame count, first access unit
constexpr int32_t kMaxPESSize = kPESFixedHeader + 0xFFFF;
constexpr uint8_t kAudioTypePrivate = 6;

uint16_t ReadU16(const uint8_t *p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

int64_t AbsDiff(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

uint8_t NextVersion(uint8_t v) {
  return static_cast<uint8_t>(v + 1 > 32 ? 1 : v + 1);
}

} // namespace

CQMTSBDAConverter::CQMTSBDAConverter(bool ownTimer)
    : ownTimer_(ownTimer), pesCopy_(new uint8_t[kMaxPESSize]),
      eitCopy_(new uint8_t[kEITSectionBufferSize]) {
  completed_.reserve(kMaxQueuedPES);
  parserPool_.reserve(kMaxQueuedPES + 1);
}

CQMTSBDAConverter::~CQMTSBDAConverter() {
  // The owner stops the converter first; a running one is stopped here so that
  // no callback can outlive the object.
  if (timerId_ != 0 || tsFilter_ >= 0 || psFilter_ >= 0 || sectionFilter_ >= 0)
    Stop();
}

int32_t CQMTSBDAConverter::Init(CQMTSReadyCallback *output,
                                CQMTSSourceControlBase *hub) {
  ccPAT_ = ccNIT_ = ccSDT_ = ccPMT_ = ccAudio_ = ccVideo_ = ccEIT_ = 0;
  versionPAT_ = versionNIT_ = versionSDT_ = versionPMT_ = 1;
  audioDescriptorsLength_ = 0;
  timerId_ = 0;
  CQMTSProcessorBase::Init(output, hub);
  return 0;
}

int32_t CQMTSBDAConverter::Start(const StreamInfo &streamInfo,
                                 const TuningParams &tuning) {
  inputInfo_ = streamInfo;
  outputInfo_ = streamInfo;
  tuning_ = tuning;
  const uint16_t multiplexId = static_cast<uint16_t>(tuning.frequency / 100000);
  outputInfo_.transportStreamId = multiplexId;
  outputInfo_.networkId = multiplexId;
  outputInfo_.pcrPid = IsRadio() ? streamInfo.audioPid : streamInfo.videoPid;

  versionPAT_ = NextVersion(versionPAT_);
  versionNIT_ = NextVersion(versionNIT_);
  versionSDT_ = NextVersion(versionSDT_);
  versionPMT_ = NextVersion(versionPMT_);

  lastPcrTime_ = -1;
  lastPackScr_ = -1;
  lastTableTime_.store(-1);
  {
    std::lock_guard<qm::platform::CriticalSection> lock(converterLock_);
    std::lock_guard<qm::platform::CriticalSection> out(outputLock_);
    baseClock_ = -1;
    runningClock_ = -1;
    driftCounter_ = 0;
    outputBytes_ = 0;
    bytesAtLastTick_ = 0;
    tickCounter_ = 0;
    queueOverflowLogged_ = false;
  }

  if (streamInfo.audioStreamType == kAudioTypePrivate) {
    std::memcpy(audioDescriptors_, kAC3Descriptor, sizeof(kAC3Descriptor));
    audioDescriptorsLength_ = sizeof(kAC3Descriptor);
  } else {
    audioDescriptorsLength_ = 0;
  }

  if (!IsRadio()) {
    psFilter_ = hub_->SetPSFilter(&CQMTSBDAConverter::ProcessPS, this);
    tsFilter_ = hub_->SetTSFilter(&CQMTSBDAConverter::ProcessTS, this,
                                  kTelevisionFilterValue);
  } else {
    {
      std::lock_guard<qm::platform::CriticalSection> lock(converterLock_);
      currentParser_ = TakeFreshParser();
    }
    tsFilter_ = hub_->SetTSFilter(&CQMTSBDAConverter::ProcessTS, this,
                                  kRadioFilterValue);
  }
  sectionFilter_ =
      hub_->SetSectionFilter(kPidEIT, &CQMTSBDAConverter::ProcessEIT, this);

  qm::platform::TimeBeginPeriod(1);
  timerPeriod_ = kTimerPeriodMs;
  {
    std::lock_guard<qm::platform::CriticalSection> lock(converterLock_);
    tickCounter_ = 0;
  }
  if (ownTimer_) {
    timerId_ = qm::platform::TimeSetEvent(
        static_cast<uint32_t>(timerPeriod_), 0, &CQMTSBDAConverter::TimerProc,
        reinterpret_cast<uintptr_t>(this),
        qm::platform::TIME_PERIODIC | qm::platform::TIME_KILL_SYNCHRONOUS);
  }
  return 1;
}

int32_t CQMTSBDAConverter::Stop() {
  if (timerId_ != 0)
    qm::platform::TimeKillEvent(timerId_);
  timerId_ = 0;
  qm::platform::TimeEndPeriod(1);

  if (hub_ != nullptr) {
    hub_->RemoveSectionFilter(sectionFilter_);
    hub_->RemoveTSFilter(tsFilter_);
    if (!IsRadio())
      hub_->RemovePSFilter(psFilter_);
  }
  sectionFilter_ = -1;
  tsFilter_ = -1;
  psFilter_ = -1;
  ReleaseRadioState();
  audioDescriptorsLength_ = 0;
  return 0;
}

void CQMTSBDAConverter::ReleaseRadioState() {
  std::lock_guard<qm::platform::CriticalSection> lock(converterLock_);
  currentParser_.reset();
  completed_.clear();
  parserPool_.clear();
}

int64_t CQMTSBDAConverter::GetOutputByteCount() {
  std::lock_guard<qm::platform::CriticalSection> lock(outputLock_);
  return outputBytes_;
}

int32_t CQMTSBDAConverter::GetTickCounter() {
  std::lock_guard<qm::platform::CriticalSection> lock(converterLock_);
  return tickCounter_;
}

// Output
// -------------------------------------------------------------------------------------

void CQMTSBDAConverter::OnTSPacket(const uint8_t *packet) {
  std::lock_guard<qm::platform::CriticalSection> lock(outputLock_);
  output_->OnDataReady(packet, kTSPacketSize);
  outputBytes_ += kTSPacketSize;
}

void CQMTSBDAConverter::Stuff(int32_t count, int64_t bytes) {
  std::lock_guard<qm::platform::CriticalSection> lock(outputLock_);
  output_->OnStuffingReady(count);
  outputBytes_ += bytes;
}

void CQMTSBDAConverter::SendPES(const uint8_t *pes, int32_t length,
                                uint16_t pid, uint16_t &counter, int64_t pcr) {
  CTSPacketizer::PacketizePES(pes, static_cast<size_t>(length), counter, pid,
                              pcr, pesArea_.packet, *this);
}

// PAT, NIT, SDT and PMT, in this order; called by one path at a time (the PS
// delivery thread in television mode, the tick in radio mode).
void CQMTSBDAConverter::EmitTables() {
  CTSTableBuilder::BuildPAT(outputInfo_, versionPAT_, ccPAT_, tableArea_.table);
  OnTSPacket(tableArea_.table);
  CTSTableBuilder::BuildNIT(outputInfo_, tuning_, versionNIT_, ccNIT_,
                            tableArea_.table);
  OnTSPacket(tableArea_.table);
  CTSTableBuilder::BuildSDT(outputInfo_, versionSDT_, ccSDT_, tableArea_.table);
  OnTSPacket(tableArea_.table);
  const int length = CTSTableBuilder::BuildPMT(outputInfo_, audioDescriptors_,
                                               audioDescriptorsLength_,
                                               versionPMT_, tableArea_.section);
  CTSPacketizer::PacketizeSection(tableArea_.section,
                                  static_cast<size_t>(length), ccPMT_,
                                  outputInfo_.pmtPid, tableArea_.packet, *this);
}

// Television path
// -----------------------------------------------------------------------------

int32_t QM_STDCALL CQMTSBDAConverter::ProcessPS(const uint8_t *data,
                                                int32_t length, void *context) {
  static_cast<CQMTSBDAConverter *>(context)->OnPS(data, length);
  return 1;
}

void CQMTSBDAConverter::OnPS(const uint8_t *data, int32_t length) {
  if (data == nullptr || length < 0)
    return;
  int32_t pos = 0;
  while (length - pos >= 4) {
    const uint8_t *p = data + pos;
    const int32_t remaining = length - pos;
    if (p[0] != 0x00 || p[1] != 0x00 || p[2] != 0x01) {
      QMLog(LogLevel::Error, u"CQMTSBDAConverter::ProcessPS. Error. Sub-pack "
                             u"does not start with a valid start code");
      return;
    }
    const uint8_t code = p[3];
    int32_t size = 0;
    if (code == kProgramEnd) {
      size = 4;
    } else if (code == kPackHeader) {
      if (remaining < kPackHeaderFixedSize)
        break;
      size = kPackHeaderFixedSize + (p[13] & 0x07);
      if (size <= remaining) {
        lastPackScr_ = CTSProcessRoutines::GetPackSCR(
            std::span<const uint8_t>(p, static_cast<size_t>(size)));
      }
    } else {
      if (remaining < kPESFixedHeader)
        break;
      size = kPESFixedHeader + ReadU16(p + 4);
    }
    if (size > remaining)
      break;
    if (code != kProgramEnd && code != kPackHeader && code != kSystemHeader &&
        code != kProgramStreamMap && code != kDirectory) {
      ProcessPESPacket(p, size);
    }
    pos += size;
  }
  if (pos < length) {
    QMLog(LogLevel::Error, u"CQMTSBDAConverter::ProcessPS. Error. Pack does "
                           u"not contain whole sub-packs");
  }
}

void CQMTSBDAConverter::ProcessPESPacket(const uint8_t *pes, int32_t length) {
  const uint8_t streamId = pes[3];
  if (streamId == kPaddingStream || streamId == kPrivateStream2 ||
      (streamId >= 0xF0 && streamId <= 0xFE)) {
    Stuff(length / kTSPacketSize, length);
    return;
  }
  uint16_t pid = 0;
  uint16_t *counter = nullptr;
  const bool audio =
      (streamId >= 0xC0 && streamId <= 0xDF) || streamId == kPrivateStream1;
  if (audio) {
    pid = outputInfo_.audioPid;
    counter = &ccAudio_;
  } else if (streamId >= 0xE0 && streamId <= 0xEF) {
    pid = outputInfo_.videoPid;
    counter = &ccVideo_;
  }
  if (counter == nullptr || pid == 0) {
    QMLog(LogLevel::Error,
          u"CQMTSBDAConverter::ProcessPESPacket. Error. Unable to determine "
          u"stream type for stream "
          u"id %d",
          streamId);
    return;
  }

  // Private-stream-1 audio carries a 4-byte sub-stream header before its
  // frames; counting it in the PES header hides it from decoders. The hub's
  // buffer is read-only, so the PES is copied.
  const uint8_t *forwarded = pes;
  if (streamId == kPrivateStream1 &&
      outputInfo_.audioStreamType == kAudioTypePrivate &&
      length > kPESHeaderDataLengthIndex) {
    const int32_t headerLength = pes[kPESHeaderDataLengthIndex];
    if (headerLength + kSubStreamHeaderSize <= 0xFF &&
        kPESHeaderDataLengthIndex + 1 + headerLength + kSubStreamHeaderSize <=
            length) {
      std::memcpy(pesCopy_.get(), pes, static_cast<size_t>(length));
      pesCopy_[kPESHeaderDataLengthIndex] =
          static_cast<uint8_t>(headerLength + kSubStreamHeaderSize);
      forwarded = pesCopy_.get();
    }
  }

  int64_t pcr = -1;
  if (pid == outputInfo_.pcrPid &&
      (lastPcrTime_ == -1 ||
       AbsDiff(lastPackScr_, lastPcrTime_) >= kPcrInterval)) {
    pcr = lastPackScr_;
    lastPcrTime_ = lastPackScr_;
  }
  const int64_t lastTable = lastTableTime_.load();
  if (lastTable == -1 || AbsDiff(lastPackScr_, lastTable) >= kTableInterval) {
    EmitTables();
    lastTableTime_.store(lastPackScr_);
  }
  SendPES(forwarded, length, pid, *counter, pcr);
}

// Radio path
// ----------------------------------------------------------------------------------

int32_t QM_STDCALL CQMTSBDAConverter::ProcessTS(const uint8_t *data,
                                                int32_t length, void *context) {
  auto *self = static_cast<CQMTSBDAConverter *>(context);
  if (data == nullptr || length < 0 || length % kTSPacketSize != 0) {
    QMLog(LogLevel::Error, u"CQMTSBDAConverter::ProcessTS. Error. Transport "
                           u"stream packet(s) length is not multiple "
                           u"of 188 bytes");
    return 1;
  }
  for (int32_t pos = 0; pos < length; pos += kTSPacketSize)
    self->OnTSPacket188(data + pos);
  return 1;
}

void CQMTSBDAConverter::OnTSPacket188(const uint8_t *p) {
  if (p[0] != kTSSyncByte) {
    QMLog(LogLevel::Error, u"CQMTSBDAConverter::ProcessTS. Error. Transport "
                           u"stream packet does not start with 0x47");
    return;
  }
  if (!IsRadio() || CTSProcessRoutines::GetPID(p) != inputInfo_.audioPid)
    return;

  std::lock_guard<qm::platform::CriticalSection> lock(converterLock_);
  if (currentParser_ == nullptr)
    return; // stopped
  if (CTSProcessRoutines::GetPUSI(p)) {
    const int64_t t = CTSProcessRoutines::GetPacketTimestamp(p);
    if (t != -1) {
      const int64_t v = t - kClockLead;
      if (baseClock_ == -1) {
        baseClock_ = v;
      } else {
        const int64_t d = AbsDiff(runningClock_, v) / kDriftUnit;
        if (d >= kDriftLimit) {
          if (++driftCounter_ > kDriftCountLimit) {
            QMLog(LogLevel::Warning,
                  u"CQMTSBDAConverter::ProcessTS. Warning. Resync-ing after "
                  u"clock drift, %I64d",
                  d);
            driftCounter_ = 0;
            runningClock_ = baseClock_ = v;
            tickCounter_ = 0;
          }
        } else {
          driftCounter_ = 0;
        }
      }
    }
  }
  if (currentParser_->AddPacket(p) == 1) {
    if (static_cast<int32_t>(completed_.size()) < kMaxQueuedPES) {
      completed_.push_back(std::move(currentParser_));
      currentParser_ = TakeFreshParser();
    } else {
      // No tick has emptied the queue (no time stamp seen yet, or the timer
      // stalls): drop this PES rather than grow without limit.
      if (!queueOverflowLogged_) {
        queueOverflowLogged_ = true;
        QMLog(LogLevel::Warning, u"CQMTSBDAConverter::ProcessTS. Warning. "
                                 u"Completed PES queue is full. Dropping PES");
      }
      currentParser_->Init(inputInfo_.audioPid);
    }
  }
}

std::unique_ptr<CTSPESPayloadParser> CQMTSBDAConverter::TakeFreshParser() {
  std::unique_ptr<CTSPESPayloadParser> parser;
  if (!parserPool_.empty()) {
    parser = std::move(parserPool_.back());
    parserPool_.pop_back();
  } else {
    parser = std::make_unique<CTSPESPayloadParser>();
  }
  parser->Init(inputInfo_.audioPid);
  return parser;
}

void CQMTSBDAConverter::TimerProc(uint32_t timerId, uintptr_t user) {
  (void)timerId;
  reinterpret_cast<CQMTSBDAConverter *>(user)->Tick();
}

void CQMTSBDAConverter::Tick() {
  if (!IsRadio())
    return;
  std::lock_guard<qm::platform::CriticalSection> lock(converterLock_);
  if (baseClock_ == -1 || currentParser_ == nullptr)
    return; // no clock yet, or stopped
  runningClock_ =
      (baseClock_ + int64_t{tickCounter_} * kPcrInterval) % kClockModulus;

  bool first = true;
  for (std::unique_ptr<CTSPESPayloadParser> &parser : completed_) {
    int64_t pcr = -1;
    if (first) {
      const int64_t lastTable = lastTableTime_.load();
      if (lastTable == -1 ||
          AbsDiff(runningClock_, lastTable) >= kTableInterval) {
        EmitTables();
        lastTableTime_.store(runningClock_);
      }
      pcr = runningClock_;
      first = false;
    }
    SendPES(parser->GetBuffer(), parser->GetUnitLength(), outputInfo_.audioPid,
            ccAudio_, pcr);
    parserPool_.push_back(std::move(parser));
  }
  completed_.clear();

  const int64_t target = int64_t{timerPeriod_} * 131072 / 1000;
  {
    std::lock_guard<qm::platform::CriticalSection> out(outputLock_);
    const int64_t sent = outputBytes_ - bytesAtLastTick_;
    if (target > sent) {
      output_->OnStuffingReady(
          static_cast<int32_t>((target - sent) / kTSPacketSize));
      outputBytes_ += target - sent;
    }
    ++tickCounter_;
    bytesAtLastTick_ = outputBytes_;
  }
}

// Guide sections
// ------------------------------------------------------------------------------

int32_t QM_STDCALL CQMTSBDAConverter::ProcessEIT(int32_t pid,
                                                 const uint8_t *data,
                                                 int32_t length,
                                                 void *context) {
  if (pid != kPidEIT)
    return 1;
  static_cast<CQMTSBDAConverter *>(context)->OnEITSection(data, length);
  return 1;
}

// Sections arrive one at a time (the hub serialises section deliveries), so the
// EIT work area has a single user.
void CQMTSBDAConverter::OnEITSection(const uint8_t *data, int32_t length) {
  if (lastTableTime_.load() == -1)
    return;
  // An EIT header and CRC need 16 bytes; nothing valid is longer than a DVB
  // section.
  if (data == nullptr || length < 16 || length > kEITSectionBufferSize)
    return;
  uint8_t *copy = eitCopy_.get();
  std::memcpy(copy, data, static_cast<size_t>(length));
  if (ReadU16(copy + 3) != inputInfo_.programNumber ||
      ReadU16(copy + 8) != inputInfo_.transportStreamId ||
      ReadU16(copy + 10) != inputInfo_.networkId) {
    return;
  }
  CTSProcessRoutines::RestampSection(copy, length, outputInfo_.programNumber,
                                     outputInfo_.transportStreamId,
                                     outputInfo_.networkId);
  CTSPacketizer::PacketizeSection(copy, static_cast<size_t>(length), ccEIT_,
                                  kPidEIT, eitArea_.packet, *this);
}
