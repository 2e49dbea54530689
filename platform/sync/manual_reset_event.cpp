// Manual-reset event over a mutex and a condition variable (steady clock waits), the same on
// every system: the header holds the standard members, so no system object is needed.
#include "platform/sync/manual_reset_event.h"

#include <chrono>

namespace qm::platform {

ManualResetEvent::ManualResetEvent(bool initiallySignalled) : signalled_(initiallySignalled) {}

// Notifies under the lock, so a waiter that returns can destroy the event at once (the Windows
// pattern of setting an event and closing it) without racing with the notification.
void ManualResetEvent::Set() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = true;
  changed_.notify_all();
}

void ManualResetEvent::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = false;
}

bool ManualResetEvent::Wait(std::uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (timeoutMs == kInfinite) {
    changed_.wait(lock, [this] { return signalled_; });
    return true;
  }
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [this] { return signalled_; });
}

bool ManualResetEvent::IsSet() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return signalled_;
}

}  // namespace qm::platform
