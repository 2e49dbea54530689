// Multimedia timers through timeSetEvent/timeKillEvent (timer_service.h). Windows runs every
// callback on its one timer thread; each timer here carries a record that turns Windows'
// callback into the layer's (callback and user value, or an event to set). The record lives
// until the timer is killed or, for a one-shot timer, until its callback has returned.
#include <map>
#include <memory>
#include <mutex>

#include "platform/win32.h"
// The layer's names after <windows.h> (win32.h).

#include "platform/sync/manual_reset_event.h"
#include "platform/sync/timer_service.h"

namespace qm::platform {
namespace {

struct Timer {
  TimerCallback callback = nullptr;
  std::uintptr_t user = 0;
  ManualResetEvent* event = nullptr;
  bool periodic = false;
};

class Timers {
 public:
  std::uint32_t Set(std::uint32_t delayMs, std::uint32_t resolutionMs, std::unique_ptr<Timer> timer,
                    std::uint32_t flags) {
    // Held across timeSetEvent, so a one-shot timer that fires at once finds its record.
    std::lock_guard<std::mutex> lock(mutex_);
    const UINT kind = (flags & TIME_PERIODIC) != 0 ? 0x0001 /* TIME_PERIODIC */ : 0x0000;
    const MMRESULT id =
        ::timeSetEvent(delayMs, resolutionMs, &Fire, reinterpret_cast<DWORD_PTR>(timer.get()),
                       kind | 0x0100 /* TIME_KILL_SYNCHRONOUS */);
    if (id == 0) return 0;
    timers_[id] = std::move(timer);
    return id;
  }

  std::uint32_t Kill(std::uint32_t id) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (timers_.count(id) == 0) return MMSYSERR_INVALPARAM;
    }
    // Synchronous: waits for a callback in flight unless called on the timer thread itself.
    // Not under the lock, which a callback in flight may be waiting for.
    ::timeKillEvent(id);
    std::lock_guard<std::mutex> lock(mutex_);
    timers_.erase(id);  // or the one-shot's own callback already has
    return TIMERR_NOERROR;
  }

 private:
  static void CALLBACK Fire(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    const Timer& timer = *reinterpret_cast<const Timer*>(user);
    const bool periodic = timer.periodic;  // a callback that kills its timer frees the record
    if (timer.event != nullptr) {
      timer.event->Set();
    } else {
      timer.callback(id, timer.user);
    }
    if (!periodic) Instance().Forget(id);
  }

  void Forget(std::uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    timers_.erase(id);
  }

 public:
  // Never destroyed: the timer thread may still fire while the process exits.
  static Timers& Instance() {
    static Timers* timers = new Timers();
    return *timers;
  }

 private:
  std::mutex mutex_;
  std::map<std::uint32_t, std::unique_ptr<Timer>> timers_;
};

bool ValidRequest(std::uint32_t delayMs, std::uint32_t flags) {
  return delayMs != 0 && delayMs <= kMaxTimerDelayMs && (flags & TIME_CALLBACK_EVENT_PULSE) == 0;
}

}  // namespace

std::uint32_t TimeSetEvent(std::uint32_t delayMs, std::uint32_t resolutionMs,
                           TimerCallback callback, std::uintptr_t user, std::uint32_t flags) {
  if (!ValidRequest(delayMs, flags) || callback == nullptr ||
      (flags & TIME_CALLBACK_EVENT_SET) != 0) {
    return 0;
  }
  auto timer = std::make_unique<Timer>();
  timer->callback = callback;
  timer->user = user;
  timer->periodic = (flags & TIME_PERIODIC) != 0;
  return Timers::Instance().Set(delayMs, resolutionMs, std::move(timer), flags);
}

std::uint32_t TimeSetEvent(std::uint32_t delayMs, std::uint32_t resolutionMs,
                           ManualResetEvent* event, std::uint32_t flags) {
  if (!ValidRequest(delayMs, flags) || event == nullptr || (flags & TIME_CALLBACK_EVENT_SET) == 0) {
    return 0;
  }
  auto timer = std::make_unique<Timer>();
  timer->event = event;
  timer->periodic = (flags & TIME_PERIODIC) != 0;
  return Timers::Instance().Set(delayMs, resolutionMs, std::move(timer), flags);
}

std::uint32_t TimeKillEvent(std::uint32_t timerId) {
  if (timerId == 0) return MMSYSERR_INVALPARAM;
  return Timers::Instance().Kill(timerId);
}

std::uint32_t TimeBeginPeriod(std::uint32_t periodMs) { return ::timeBeginPeriod(periodMs); }

std::uint32_t TimeEndPeriod(std::uint32_t periodMs) { return ::timeEndPeriod(periodMs); }

}  // namespace qm::platform
