// A Windows manual-reset event (CreateEvent with bManualReset TRUE, unnamed).
// Set signals it and wakes every waiter; it stays signalled until Reset. Wait returns true when
// the event is (or becomes) signalled within timeoutMs (kInfinite waits without limit; 0 only
// tests), false on time-out. All operations are thread-safe; waits use the monotonic clock.
// A waiter woken by Set may destroy the event at once.
// PulseEvent and auto-reset events are not reproduced.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/sync/timeout.h"

namespace qm::platform {

class ManualResetEvent {
 public:
  explicit ManualResetEvent(bool initiallySignalled = false);
  ManualResetEvent(const ManualResetEvent&) = delete;
  ManualResetEvent& operator=(const ManualResetEvent&) = delete;

  void Set();
  void Reset();
  bool Wait(std::uint32_t timeoutMs = kInfinite);
  bool IsSet() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_;
};

}  // namespace qm::platform
