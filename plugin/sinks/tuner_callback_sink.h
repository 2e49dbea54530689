// CQMTUTunerCallbackSink: the way channel change requests leave the sink hosting. The tuner
// handler implements it; the sink manager holds its owner as one and routes every sink's
// ChangeChannel through ChannelChangeCallback.
// Virtual operations in table order: destructor, OnChannelChange. The base does nothing.
#pragma once

#include <cstdint>

#include "quillmarsh/tuning_params.h"

class CQMTUTunerCallbackSink {
 public:
  virtual ~CQMTUTunerCallbackSink() = default;
  // The owner's result: 0 when the channel change failed.
  virtual int32_t OnChannelChange(const TuningParams* tuning) {
    (void)tuning;
    return 0;
  }
};

// Calls OnChannelChange of the CQMTUTunerCallbackSink given as context and returns its result.
inline int32_t ChannelChangeCallback(const TuningParams* tuning, void* context) {
  return static_cast<CQMTUTunerCallbackSink*>(context)->OnChannelChange(tuning);
}
