#include "plugin/ts/processor_base.h"

#include <cstring>

CQMTSProcessorBase::CQMTSProcessorBase()
    : nullPackets_(new uint8_t[kNullPacketCount * kPacketSize]) {
  for (int32_t i = 0; i < kNullPacketCount; ++i) {
    uint8_t* p = nullPackets_.get() + i * kPacketSize;
    std::memset(p, 0xFF, kPacketSize);
    p[0] = 0x47;
    p[1] = 0x1F;
    p[2] = 0xFF;
    p[3] = 0x10;
  }
}

CQMTSProcessorBase::~CQMTSProcessorBase() = default;

int32_t CQMTSProcessorBase::Init(CQMTSReadyCallback* output, CQMTSSourceControlBase* hub) {
  output_ = output;
  hub_ = hub;
  return 0;
}

void CQMTSProcessorBase::Term() {
  output_ = nullptr;
  hub_ = nullptr;
}

int32_t CQMTSProcessorBase::Start(const StreamInfo& streamInfo, const TuningParams& tuning) {
  (void)streamInfo;
  (void)tuning;
  return 0;
}

int32_t CQMTSProcessorBase::Stop() { return 0; }
