#include "plugin/ts/bda_converter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>

#include "common/log_writer.h"
#include "platform/sync/timer_service.h"
#include "plugin/ts/section_buffer.h"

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
constexpr int32_t kPackHeaderFixedSize = 14;  // MPEG-2 pack header before its stuffing
constexpr int32_t kPESFixedHeader = 6;        // start code, stream id, PES_packet_length
constexpr int32_t kPESHeaderDataLengthIndex = 8;
constexpr int32_t kPESLengthIndex = 4;
constexpr int32_t kPESStreamIdIndex = 3;
constexpr int32_t kPackStuffingIndex = 13;  // pack_stuffing_length in its low 3 bits
constexpr int32_t kPackMuxRateIndex = 10;   // program_mux_rate: 22 bits, units of 50 bytes/s
constexpr int64_t kMuxRateUnit = 50;
constexpr int64_t kClock = 27'000'000;
// EIT section fields: service_id, transport_stream_id, original_network_id.
constexpr size_t kEITServiceIdIndex = 3;
constexpr size_t kEITTransportStreamIdIndex = 8;
constexpr size_t kEITNetworkIdIndex = 10;
// section_length: the low 12 bits of bytes 1-2, counting what follows them.
constexpr size_t kSectionLengthIndex = 1;
constexpr uint16_t kSectionLengthMask = 0x0FFF;
constexpr int32_t kSectionHeaderBytes = 3;
// A PCR packet of its own: adaptation field only, PCR flag (and the discontinuity indicator).
constexpr uint8_t kAdaptationOnly = 0x20;
constexpr uint8_t kPcrFlag = 0x10;
constexpr uint8_t kDiscontinuityIndicator = 0x80;
constexpr uint8_t kStuffingByte = 0xFF;
constexpr int32_t kSubStreamHeaderSize = 4;  // sub-stream id, frame count, first access unit
constexpr int32_t kMaxPESSize = kPESFixedHeader + 0xFFFF;
constexpr uint8_t kAudioTypePrivate = 6;

int64_t AbsDiff(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

bool IsVideoStream(uint8_t streamId) { return streamId >= 0xE0 && streamId <= 0xEF; }

// Whether the sub-packs that follow a pack header, up to the next pack, hold a video PES.
bool PackHoldsVideo(const uint8_t* p, int32_t n) {
  while (n >= kPESFixedHeader) {
    if (p[0] != 0 || p[1] != 0 || p[2] != 1) return false;
    const uint8_t code = p[3];
    if (code == kPackHeader || code == kProgramEnd) return false;
    if (IsVideoStream(code)) return true;
    const int32_t size = kPESFixedHeader + ((p[kPESLengthIndex] << 8) | p[kPESLengthIndex + 1]);
    p += size;
    n -= size;
  }
  return false;
}

uint8_t NextVersion(uint8_t v) { return static_cast<uint8_t>(v + 1 > 32 ? 1 : v + 1); }

}  // namespace

CQMTSBDAConverter::CQMTSBDAConverter(bool ownTimer)
    : ownTimer_(ownTimer),
      pesCopy_(new uint8_t[kMaxPESSize]),
      eitCopy_(new uint8_t[kEITSectionBufferSize]) {}

CQMTSBDAConverter::~CQMTSBDAConverter() {
  // The owner stops the converter first; a running one is stopped here so that no callback can
  // outlive the object.
  if (timerId_ != 0 || input_.IsConnected()) Stop();
}

int32_t CQMTSBDAConverter::Init(CQMTSReadyCallback* output, CQMTSSourceControlBase* hub) {
  ccPAT_ = ccNIT_ = ccSDT_ = ccPMT_ = ccAudio_ = ccVideo_ = ccEIT_ = 0;
  versionPAT_ = versionNIT_ = versionSDT_ = versionPMT_ = 1;
  audioDescriptorsLength_ = 0;
  timerId_ = 0;
  CQMTSProcessorBase::Init(output, hub);
  input_.SetHub(hub);
  return 0;
}

int32_t CQMTSBDAConverter::Start(const StreamInfo& streamInfo, const TuningParams& tuning) {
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
  packMuxRate_ = 0;
  packBytes_ = 0;
  lastTableTime_.store(-1);
  radio_.Reset();
  {
    std::lock_guard<qm::platform::CriticalSection> out(outputLock_);
    outputBytes_ = 0;
    bytesAtLastTick_ = 0;
  }

  if (streamInfo.audioStreamType == kAudioTypePrivate) {
    std::memcpy(audioDescriptors_, kAC3Descriptor, sizeof(kAC3Descriptor));
    audioDescriptorsLength_ = sizeof(kAC3Descriptor);
  } else {
    audioDescriptorsLength_ = 0;
  }

  if (IsRadio()) radio_.Start(inputInfo_.audioPid);
  input_.Connect(
      IsRadio() ? CQMTSConverterHubInput::Feed::kRadio : CQMTSConverterHubInput::Feed::kTelevision,
      this);

  qm::platform::TimeBeginPeriod(1);
  timerPeriod_ = kTimerPeriodMs;
  if (ownTimer_) {
    timerId_ = qm::platform::TimeSetEvent(
        static_cast<uint32_t>(timerPeriod_), 0, &CQMTSBDAConverter::TimerProc,
        reinterpret_cast<uintptr_t>(this),
        qm::platform::TIME_PERIODIC | qm::platform::TIME_KILL_SYNCHRONOUS);
  }
  return 1;
}

int32_t CQMTSBDAConverter::Stop() {
  if (timerId_ != 0) qm::platform::TimeKillEvent(timerId_);
  timerId_ = 0;
  qm::platform::TimeEndPeriod(1);

  input_.Disconnect();
  radio_.Stop();
  audioDescriptorsLength_ = 0;
  return 0;
}

int64_t CQMTSBDAConverter::GetOutputByteCount() {
  std::lock_guard<qm::platform::CriticalSection> lock(outputLock_);
  return outputBytes_;
}

int32_t CQMTSBDAConverter::GetTickCounter() { return radio_.GetTickCounter(); }

// Output -------------------------------------------------------------------------------------

void CQMTSBDAConverter::OnTSPacket(const uint8_t* packet) {
  std::lock_guard<qm::platform::CriticalSection> lock(outputLock_);
  output_->OnDataReady(packet, kTSPacketSize);
  outputBytes_ += kTSPacketSize;
}

void CQMTSBDAConverter::Stuff(int32_t count, int64_t bytes) {
  std::lock_guard<qm::platform::CriticalSection> lock(outputLock_);
  output_->OnStuffingReady(count);
  outputBytes_ += bytes;
}

void CQMTSBDAConverter::SendPES(const uint8_t* pes, int32_t length, uint16_t pid, uint16_t& counter,
                                int64_t pcr, bool discontinuity) {
  CTSPacketizer::PacketizePES(pes, static_cast<size_t>(length), counter, pid, pcr, pesArea_.packet,
                              *this, discontinuity);
}

// PAT, NIT, SDT and PMT, in this order; called by one path at a time (the PS delivery thread in
// television mode, the tick in radio mode).
void CQMTSBDAConverter::EmitTables() {
  CTSTableBuilder::BuildPAT(outputInfo_, versionPAT_, ccPAT_, tableArea_.table);
  OnTSPacket(tableArea_.table);
  CTSTableBuilder::BuildNIT(outputInfo_, tuning_, versionNIT_, ccNIT_, tableArea_.table);
  OnTSPacket(tableArea_.table);
  CTSTableBuilder::BuildSDT(outputInfo_, versionSDT_, ccSDT_, tableArea_.table);
  OnTSPacket(tableArea_.table);
  const int length = CTSTableBuilder::BuildPMT(
      outputInfo_, audioDescriptors_, audioDescriptorsLength_, versionPMT_, tableArea_.section);
  CTSPacketizer::PacketizeSection(tableArea_.section, static_cast<size_t>(length), ccPMT_,
                                  outputInfo_.pmtPid, tableArea_.packet, *this);
}

void CQMTSBDAConverter::EmitTablesIfDue(int64_t clock) {
  const int64_t lastTable = lastTableTime_.load();
  if (lastTable == -1 || AbsDiff(clock, lastTable) >= kTableInterval) {
    EmitTables();
    lastTableTime_.store(clock);
  }
}

// Television path -----------------------------------------------------------------------------

int32_t QM_STDCALL CQMTSBDAConverter::ProcessPS(const uint8_t* data, int32_t length,
                                                void* context) {
  static_cast<CQMTSBDAConverter*>(context)->OnPS(data, length);
  return 1;
}

void CQMTSBDAConverter::OnPS(const uint8_t* data, int32_t length) {
  if (data == nullptr || length < 0) return;
  int32_t pos = 0;
  while (length - pos >= 4) {
    const uint8_t* p = data + pos;
    const int32_t remaining = length - pos;
    const SectionReader r(p, static_cast<size_t>(remaining));
    if (r.getUInt16(0) != 0x0000 || r.getUInt8(2) != 0x01) {
      QMLog(
          LogLevel::Error,
          u"CQMTSBDAConverter::ProcessPS. Error. Sub-pack does not start with a valid start code");
      return;
    }
    const uint8_t code = r.getUInt8(3);
    int32_t size = 0;
    if (code == kProgramEnd) {
      size = 4;
    } else if (code == kPackHeader) {
      if (remaining < kPackHeaderFixedSize) break;
      size = kPackHeaderFixedSize + (r.getUInt8(kPackStuffingIndex) & 0x07);
      if (size <= remaining) {
        const int64_t scr =
            CTSProcessRoutines::GetPackSCR(std::span<const uint8_t>(p, static_cast<size_t>(size)));
        SendPcrIfLate(scr);
        lastPackScr_ = scr;
        packMuxRate_ = (r.getUInt8(kPackMuxRateIndex) << 14) |
                       (r.getUInt8(kPackMuxRateIndex + 1) << 6) |
                       (r.getUInt8(kPackMuxRateIndex + 2) >> 2);
        packBytes_ = 0;
        // A pack without video still moves the clock on: once the stream has begun (the first
        // PCR rides on the first video PES), a due PCR that no video PES of this pack can carry
        // goes out on a packet of its own, timed by this pack's SCR.
        if (lastPcrTime_ != -1 && PcrDue() && !PackHoldsVideo(p + size, remaining - size)) {
          EmitTablesIfDue(lastPackScr_);
          lastPcrTime_ = lastPackScr_;
          SendPcrOnly(lastPackScr_, false);
        }
      }
    } else {
      if (remaining < kPESFixedHeader) break;
      size = kPESFixedHeader + r.getUInt16(kPESLengthIndex);
    }
    if (size > remaining) break;
    packBytes_ += size;
    if (code != kProgramEnd && code != kPackHeader && code != kSystemHeader &&
        code != kProgramStreamMap && code != kDirectory) {
      ProcessPESPacket(p, size);
    }
    pos += size;
  }
  if (pos < length) {
    QMLog(LogLevel::Error,
          u"CQMTSBDAConverter::ProcessPS. Error. Pack does not contain whole sub-packs");
  }
}

void CQMTSBDAConverter::ProcessPESPacket(const uint8_t* pes, int32_t length) {
  const SectionReader r(pes, static_cast<size_t>(length));
  const uint8_t streamId = r.getUInt8(kPESStreamIdIndex);
  if (streamId == kPaddingStream || streamId == kPrivateStream2 ||
      (streamId >= 0xF0 && streamId <= 0xFE)) {
    Stuff(length / kTSPacketSize, length);
    return;
  }
  uint16_t pid = 0;
  uint16_t* counter = nullptr;
  const bool audio = (streamId >= 0xC0 && streamId <= 0xDF) || streamId == kPrivateStream1;
  if (audio) {
    pid = outputInfo_.audioPid;
    counter = &ccAudio_;
  } else if (IsVideoStream(streamId)) {
    pid = outputInfo_.videoPid;
    counter = &ccVideo_;
  }
  if (counter == nullptr || pid == 0) {
    QMLog(LogLevel::Error,
          u"CQMTSBDAConverter::ProcessPESPacket. Error. Unable to determine stream type for stream "
          u"id %d",
          streamId);
    return;
  }

  // Private-stream-1 audio carries a 4-byte sub-stream header before its frames; counting it in
  // the PES header hides it from decoders. The hub's buffer is read-only, so the PES is copied.
  const uint8_t* forwarded = pes;
  if (streamId == kPrivateStream1 && outputInfo_.audioStreamType == kAudioTypePrivate &&
      length > kPESHeaderDataLengthIndex) {
    const int32_t headerLength = r.getUInt8(kPESHeaderDataLengthIndex);
    if (headerLength + kSubStreamHeaderSize <= 0xFF &&
        kPESHeaderDataLengthIndex + 1 + headerLength + kSubStreamHeaderSize <= length) {
      std::memcpy(pesCopy_.get(), pes, static_cast<size_t>(length));
      SectionWriter(pesCopy_.get(), static_cast<size_t>(length))
          .putUInt8(kPESHeaderDataLengthIndex,
                    static_cast<uint8_t>(headerLength + kSubStreamHeaderSize));
      forwarded = pesCopy_.get();
    }
  }

  int64_t pcr = -1;
  if (pid == outputInfo_.pcrPid && PcrDue()) {
    pcr = lastPackScr_;
    lastPcrTime_ = lastPackScr_;
  }
  EmitTablesIfDue(lastPackScr_);
  SendPES(forwarded, length, pid, *counter, pcr);
}

// Radio path ----------------------------------------------------------------------------------

int32_t QM_STDCALL CQMTSBDAConverter::ProcessTS(const uint8_t* data, int32_t length,
                                                void* context) {
  auto* self = static_cast<CQMTSBDAConverter*>(context);
  if (data == nullptr || length < 0 || length % kTSPacketSize != 0) {
    QMLog(LogLevel::Error,
          u"CQMTSBDAConverter::ProcessTS. Error. Transport stream packet(s) length is not multiple "
          u"of 188 bytes");
    return 1;
  }
  for (int32_t pos = 0; pos < length; pos += kTSPacketSize) self->OnTSPacket188(data + pos);
  return 1;
}

void CQMTSBDAConverter::OnTSPacket188(const uint8_t* p) {
  if (p[0] != kTSSyncByte) {
    QMLog(LogLevel::Error,
          u"CQMTSBDAConverter::ProcessTS. Error. Transport stream packet does not start with 0x47");
    return;
  }
  if (!IsRadio() || CTSProcessRoutines::GetPID(p) != inputInfo_.audioPid) return;
  radio_.AddPacket(p);
}

void CQMTSBDAConverter::TimerProc(uint32_t timerId, uintptr_t user) {
  (void)timerId;
  reinterpret_cast<CQMTSBDAConverter*>(user)->Tick();
}

void CQMTSBDAConverter::Tick() {
  if (!IsRadio()) return;
  radio_.Tick(*this, timerPeriod_);
}

void CQMTSBDAConverter::SendAudioPES(const uint8_t* pes, int32_t length, int64_t pcr,
                                     bool discontinuity) {
  SendPES(pes, length, outputInfo_.audioPid, ccAudio_, pcr, discontinuity);
}

// The packs so far end where the last pack's bytes, from its SCR at its program_mux_rate, end.
// When the next pack comes more than 100 ms after the last PCR (packs bunched, then a silence),
// a PCR goes out before it, between the two packs: at that end of the last pack, or later (in
// the silence before the next pack) when the next pack would otherwise be more than 100 ms after
// it, and always 40 to 100 ms after the last PCR.
void CQMTSBDAConverter::SendPcrIfLate(int64_t nextScr) {
  if (lastPcrTime_ == -1 || lastPackScr_ == -1 || nextScr - lastPcrTime_ <= kPcrMaxInterval) return;
  int64_t end = lastPackScr_;
  if (packMuxRate_ > 0) end += packBytes_ * kClock / (packMuxRate_ * kMuxRateUnit);
  // No earlier than needed to bring the next pack within 100 ms of it.
  const int64_t pcr = std::clamp(std::max(end, nextScr - kPcrMaxInterval),
                                 lastPcrTime_ + kPcrInterval, lastPcrTime_ + kPcrMaxInterval);
  lastPcrTime_ = pcr;
  SendPcrOnly(pcr, false);
}

bool CQMTSBDAConverter::PcrDue() const {
  return lastPcrTime_ == -1 || AbsDiff(lastPackScr_, lastPcrTime_) >= kPcrInterval;
}

// An adaptation-field-only packet on the PCR PID: no payload, so its continuity counter repeats
// the last one sent on the PID instead of advancing (the PCR PID's counter holds the next one).
void CQMTSBDAConverter::SendPcrOnly(int64_t pcr, bool discontinuity) {
  const uint16_t next = IsRadio() ? ccAudio_ : ccVideo_;
  uint8_t* packet = pesArea_.packet;
  std::memset(packet, kStuffingByte, kTSPacketSize);
  packet[0] = kTSSyncByte;
  packet[1] = static_cast<uint8_t>((outputInfo_.pcrPid >> 8) & 0x1F);
  packet[2] = static_cast<uint8_t>(outputInfo_.pcrPid & 0xFF);
  packet[3] = static_cast<uint8_t>(kAdaptationOnly | ((next + 15) & 0x0F));
  packet[4] = kTSPacketSize - 5;  // adaptation_field_length: the rest of the packet
  packet[5] = static_cast<uint8_t>(kPcrFlag | (discontinuity ? kDiscontinuityIndicator : 0));
  CTSPacketizer::EncodePCR(pcr, packet + 6);
  OnTSPacket(packet);
}

void CQMTSBDAConverter::PadTick(int64_t targetBytes) {
  std::lock_guard<qm::platform::CriticalSection> out(outputLock_);
  // Whole null packets that reach the floor: a deficit smaller than a packet still costs one, so
  // every tick carries at least the target (crediting the unsent remainder instead would leave
  // the stream below it).
  const int64_t sent = outputBytes_ - bytesAtLastTick_;
  if (targetBytes > sent) {
    const int64_t packets = (targetBytes - sent + kTSPacketSize - 1) / kTSPacketSize;
    output_->OnStuffingReady(static_cast<int32_t>(packets));
    outputBytes_ += packets * kTSPacketSize;
  }
  bytesAtLastTick_ = outputBytes_;
}

// Guide sections ------------------------------------------------------------------------------

int32_t QM_STDCALL CQMTSBDAConverter::ProcessEIT(int32_t pid, const uint8_t* data, int32_t length,
                                                 void* context) {
  if (pid != kPidEIT) return 1;
  static_cast<CQMTSBDAConverter*>(context)->OnEITSection(data, length);
  return 1;
}

// Sections arrive one at a time (the hub serialises section deliveries), so the EIT work area
// has a single user.
void CQMTSBDAConverter::OnEITSection(const uint8_t* data, int32_t length) {
  if (lastTableTime_.load() == -1) return;
  // An EIT header and CRC need 16 bytes; nothing valid is longer than a DVB section.
  if (data == nullptr || length < 16 || length > kEITSectionBufferSize) return;
  const SectionReader section(data, static_cast<size_t>(length));
  // A section that arrived damaged is dropped here: re-stamping gives it a fresh CRC, which
  // would pass the damage on as good data. It must be exactly as long as its section_length
  // says, and its own CRC must hold.
  if (kSectionHeaderBytes + (section.getUInt16(kSectionLengthIndex) & kSectionLengthMask) !=
          length ||
      CTSProcessRoutines::CalculateCRC32(data, static_cast<size_t>(length)) != 0) {
    return;
  }
  if (section.getUInt16(kEITServiceIdIndex) != inputInfo_.programNumber ||
      section.getUInt16(kEITTransportStreamIdIndex) != inputInfo_.transportStreamId ||
      section.getUInt16(kEITNetworkIdIndex) != inputInfo_.networkId) {
    return;
  }
  uint8_t* copy = eitCopy_.get();
  std::memcpy(copy, data, static_cast<size_t>(length));
  CTSProcessRoutines::RestampSection(copy, length, outputInfo_.programNumber,
                                     outputInfo_.transportStreamId, outputInfo_.networkId);
  CTSPacketizer::PacketizeSection(copy, static_cast<size_t>(length), ccEIT_, kPidEIT,
                                  eitArea_.packet, *this);
}
