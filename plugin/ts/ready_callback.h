// CQMTSReadyCallback: the output of a stream processor (the stream handler implements it).
// Calls arrive in stream order on the processor's delivering thread (a hub delivery thread, the
// multimedia timer thread), serialised by the processor's output lock; an implementation must
// return without waiting for a lock that the processor's Start/Stop caller may hold.
#pragma once

#include <cstdint>

class CQMTSReadyCallback {
 public:
  // TS packets in stream order; length is a multiple of 188; data valid only for the call.
  virtual int32_t OnDataReady(const uint8_t* data, int32_t length) = 0;
  // count null packets are to be inserted into the stream at this point (count may be 0).
  virtual int32_t OnStuffingReady(int32_t count) = 0;
  virtual ~CQMTSReadyCallback() = default;
};
