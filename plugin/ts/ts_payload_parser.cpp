#include "plugin/ts/ts_payload_parser.h"

#include <cstring>

#include "common/log_writer.h"
#include "plugin/ts/section_buffer.h"
#include "plugin/ts/ts_process_routines.h"

CTSPayloadParser::~CTSPayloadParser() = default;

int CTSPayloadParser::GetUnitLength() { return 0; }
int CTSPayloadParser::GetBufferSize() { return 0; }
int CTSPayloadParser::GetDataOffset(const uint8_t*) { return 0; }

int CTSPayloadParser::Init(uint16_t pid) {
  const int size = GetBufferSize();
  if (size <= 0) return 0;
  if (!buffer_) buffer_ = std::make_unique<uint8_t[]>(static_cast<size_t>(size));
  pid_ = pid;
  Reset();
  return 1;
}

void CTSPayloadParser::Reset() {
  collected_ = 0;
  state_ = kStateWaitingForStart;
}

int CTSPayloadParser::IsUnitComplete() {
  const int length = GetUnitLength();
  return (length > 0 && collected_ >= length) ? 1 : 0;
}

int CTSPayloadParser::AddPacket(const uint8_t* packet) {
  const uint16_t pid = CTSProcessRoutines::GetPID(packet);
  if (pid != pid_) {
    CQMGELogWriter::GetInstance()->LogFormat(
        LogLevel::Error,
        u"CTSPayloadParser::AddPacket. Error. Invalid packet Id (%d instead of %d)", pid, pid_);
    return 0;
  }
  // A parser that was never given a buffer cannot collect anything.
  if (!buffer_) return 0;
  const bool tei = CTSProcessRoutines::GetTEI(packet);
  const bool pusi = CTSProcessRoutines::GetPUSI(packet);
  const uint8_t cc = CTSProcessRoutines::GetContinuityCounter(packet);

  switch (state_) {
    case kStateWaitingForStart: {
      if (tei || !pusi) return 0;
      lastContinuityCounter_ = cc;
      const int offset = GetDataOffset(packet);
      if (offset < 0 || offset > kTSPacketSize) return 0;
      const int n = kTSPacketSize - offset;
      if (n > GetBufferSize()) {
        CQMGELogWriter::GetInstance()->LogFormat(
            LogLevel::Error,
            u"CTSPayloadParser::AddPacket(PID=%d). Error. Section payload is bigger then "
            u"allocated buffer",
            pid_);
        return 0;
      }
      std::memcpy(buffer_.get(), packet + offset, static_cast<size_t>(n));
      collected_ = n;
      if (IsUnitComplete()) {
        state_ = kStateComplete;
        return 1;
      }
      state_ = kStateCollecting;
      return 0;
    }
    case kStateCollecting: {
      if (tei) {
        Reset();
        return 0;
      }
      if (cc == lastContinuityCounter_) return 0;  // repeated packet
      if (cc != ((lastContinuityCounter_ + 1) & 0x0F)) {
        Reset();
        return 0;
      }
      lastContinuityCounter_ = cc;
      if (pusi) {
        // The partial unit and this packet are both dropped.
        Reset();
        return 0;
      }
      const int offset = GetDataOffset(packet);
      if (offset < 0 || offset > kTSPacketSize) return 0;
      const int n = kTSPacketSize - offset;
      if (collected_ + n > GetBufferSize()) {
        CQMGELogWriter::GetInstance()->LogFormat(
            LogLevel::Error,
            u"CTSPayloadParser::AddPacket(PID=%d). Error. Section payload is bigger then "
            u"allocated buffer. Restart parsing",
            pid_);
        Reset();
        return 0;
      }
      std::memcpy(buffer_.get() + collected_, packet + offset, static_cast<size_t>(n));
      collected_ += n;
      if (IsUnitComplete()) {
        state_ = kStateComplete;
        return 1;
      }
      return 0;
    }
    default:
      return 0;
  }
}

int CTSPESPayloadParser::GetUnitLength() {
  if (collected_ < 6) return 0;
  const SectionReader r(buffer_.get(), static_cast<size_t>(collected_));
  return 6 + r.getUInt16(4);
}

int CTSPESPayloadParser::GetBufferSize() { return kBufferSize; }

int CTSPESPayloadParser::GetDataOffset(const uint8_t* packet) {
  return CTSProcessRoutines::GetPayloadOffset(packet);
}

int CTSSectionPayloadParser::GetUnitLength() {
  if (collected_ < 3) return 0;
  const SectionReader r(buffer_.get(), static_cast<size_t>(collected_));
  return 3 + r.getUInt12(1);
}

int CTSSectionPayloadParser::GetBufferSize() { return kBufferSize; }

int CTSSectionPayloadParser::GetDataOffset(const uint8_t* packet) {
  return CTSProcessRoutines::GetSectionDataOffset(packet);
}
