// CQMTSProcessorBase: the abstract base of stream processors. Holds the hub it reads from, the
// output it writes to (neither owned) and a prebuilt run of null packets that the output uses to
// honour OnStuffingReady without allocating.
// Threads: Init, Term, Start and Stop are called by one owner at a time (the stream handler,
// under its lock); the null packets are immutable after construction and may be read anywhere.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/core/source_control_base.h"
#include "plugin/ts/ready_callback.h"

class CQMTSProcessorBase {
 public:
  static constexpr int32_t kNullPacketCount = 50;
  static constexpr int32_t kPacketSize = 188;

  CQMTSProcessorBase();
  CQMTSProcessorBase(const CQMTSProcessorBase&) = delete;
  CQMTSProcessorBase& operator=(const CQMTSProcessorBase&) = delete;

  virtual ~CQMTSProcessorBase();
  // Stores output and hub; the base returns 0.
  virtual int32_t Init(CQMTSReadyCallback* output, CQMTSSourceControlBase* hub);
  // Drops output and hub.
  virtual void Term();
  // The base does nothing and returns 0.
  virtual int32_t Start(const StreamInfo& streamInfo, const TuningParams& tuning);
  virtual int32_t Stop();

  // kNullPacketCount packets on PID 0x1FFF (payload only, counter 0, payload 0xFF).
  int32_t GetNullPacketCount() const { return nullPacketCount_; }
  const uint8_t* GetNullPackets() const { return nullPackets_.get(); }

 protected:
  int32_t nullPacketCount_ = kNullPacketCount;
  CQMTSSourceControlBase* hub_ = nullptr;
  CQMTSReadyCallback* output_ = nullptr;
  std::unique_ptr<uint8_t[]> nullPackets_;
};
