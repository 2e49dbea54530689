// CQMTUChannelChanger: one synchronous channel change at a time. ChangeChannel hands the request
// to the source and then blocks until the source's command channel reports command 2 (channel
// changed) or the timeout ("ChChangeTimeout", read once at construction) runs out.
// Threads: ChangeChannel runs on its caller's thread (a sink's request through the tuner handler,
// or the guide scan); ChannelChangeAcqCallback on the hub's command delivery thread. The lock
// makes "test idle, become changing" one step and orders the event's reset (after the source
// accepted a request) before any acknowledgement's set, so an acknowledgement that arrives while
// the source is still switching is counted. The wait itself runs without the lock.
// Ownership: source and settings are not owned. The destructor removes the command filter first,
// then waits for a change in progress to end (bounded by the timeout).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/sync/manual_reset_event.h"
#include "platform/sync/sync.h"
#include "quillmarsh/abi.h"
#include "quillmarsh/tuning_params.h"

class CQMTSSourceControlBase;
class CQMGELibSettings;

class CQMTUChannelChanger {
 public:
  static constexpr int32_t kStateIdle = 0;
  static constexpr int32_t kStateChanging = 1;
  static constexpr uint32_t kDestroyPollMs = 50;

  CQMTUChannelChanger(CQMTSSourceControlBase* source, CQMGELibSettings* settings);
  ~CQMTUChannelChanger();
  CQMTUChannelChanger(const CQMTUChannelChanger&) = delete;
  CQMTUChannelChanger& operator=(const CQMTUChannelChanger&) = delete;

  // 1 when the source accepted the request and acknowledged it within the timeout, else 0.
  int32_t ChangeChannel(const TuningParams* tuning);

  // Command filter callback; context is the channel changer. Reacts to command 2 only.
  static int32_t QM_STDCALL ChannelChangeAcqCallback(int32_t command, intptr_t parameter,
                                                     void* context);

  int32_t GetState() const { return state_.load(); }
  uint32_t GetTimeout() const { return timeout_; }

 private:
  void OnAcknowledgement(int32_t command);

  CQMTSSourceControlBase* source_;
  std::atomic<int32_t> state_{kStateIdle};
  qm::platform::CriticalSection lock_;
  qm::platform::ManualResetEvent event_;
  int32_t filterId_ = -1;
  uint32_t timeout_ = 0;
  CQMGELibSettings* settings_;
};
