// Multimedia timers through timeSetEvent/timeKillEvent (timer_service.h). Windows runs every
// callback on its one timer thread; each timer here has a record that turns Windows' callback
// into the layer's (callback and user value, or an event to set) under the layer's own id.
// A delay above the device's maximum (timer_device_win.h; Wine's is 65,535 ms) is reached by a
// chain of one-shot system timers, each armed for what is left up to the absolute deadline (at
// most the maximum), so the same callers work on Wine and Windows; a periodic timer with such a
// period chains to each of its deadlines (start + n * period) in turn. The record lives until
// the timer is killed or, for a one-shot timer, until its callback has returned.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "platform/win32.h"
// The layer's names after <windows.h> (win32.h).

#include "platform/sync/manual_reset_event.h"
#include "platform/sync/timer_device_win.h"
#include "platform/sync/timer_service.h"

namespace qm::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr UINT kSystemOneShot = 0x0000;          // TIME_ONESHOT
constexpr UINT kSystemPeriodic = 0x0001;         // TIME_PERIODIC
constexpr UINT kSystemKillSynchronous = 0x0100;  // TIME_KILL_SYNCHRONOUS
// What timeGetDevCaps' absence leaves: the smaller of the two known maxima (Wine's).
constexpr std::uint32_t kFallbackDeviceMaxMs = 65535;
// A periodic timer more than this behind skips its missed ticks (timer_service.h).
constexpr std::chrono::milliseconds kMaxLateness(1000);

std::atomic<std::uint32_t> testingDeviceMaxMs{0};

struct Timer {
  std::uint32_t id = 0;  // the layer's id, handed to the callback
  TimerCallback callback = nullptr;
  std::uintptr_t user = 0;
  ManualResetEvent* event = nullptr;
  bool periodic = false;
  UINT resolutionMs = 0;
  // Under Timers::mutex_:
  UINT system = 0;       // the armed system timer (the whole timer, or the current link)
  bool chained = false;  // longer than the device takes: one-shot links up to each deadline
  std::uint32_t periodMs = 0;
  std::uint32_t deviceMaxMs = 0;
  Clock::time_point deadline;  // chained: the next expiry
  bool killed = false;         // TimeKillEvent has begun: nothing fires or re-arms any more
};

class Timers {
 public:
  std::uint32_t Set(std::uint32_t delayMs, std::uint32_t resolutionMs, std::unique_ptr<Timer> timer,
                    std::uint32_t flags) {
    // Held across timeSetEvent, so a timer that fires at once finds its record complete.
    std::lock_guard<std::mutex> lock(mutex_);
    Timer& t = *timer;
    t.id = NextId();
    t.resolutionMs = resolutionMs;
    t.periodMs = delayMs;
    t.deviceMaxMs = TimerDeviceMaxDelayMs();
    if (delayMs <= t.deviceMaxMs) {
      const UINT kind = (flags & TIME_PERIODIC) != 0 ? kSystemPeriodic : kSystemOneShot;
      t.system = ::timeSetEvent(delayMs, resolutionMs, &Fire, reinterpret_cast<DWORD_PTR>(&t),
                                kind | kSystemKillSynchronous);
    } else {
      t.chained = true;
      t.deadline = Clock::now() + std::chrono::milliseconds(delayMs);
      t.system = ArmLink(t);
    }
    if (t.system == 0) return 0;
    timers_[t.id] = std::move(timer);
    return t.id;
  }

  std::uint32_t Kill(std::uint32_t id) {
    UINT system = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto it = timers_.find(id);
      if (it == timers_.end()) return MMSYSERR_INVALPARAM;
      it->second->killed = true;  // a link in flight does not re-arm
      system = it->second->system;
    }
    // Synchronous: waits for a callback in flight unless called on the timer thread itself.
    // Not under the lock, which a callback in flight may be waiting for.
    ::timeKillEvent(system);
    std::lock_guard<std::mutex> lock(mutex_);
    timers_.erase(id);  // or the one-shot's own callback already has
    return TIMERR_NOERROR;
  }

  // Never destroyed: the timer thread may still fire while the process exits.
  static Timers& Instance() {
    static Timers* timers = new Timers();
    return *timers;
  }

 private:
  // Under mutex_: nonzero, counting upwards, never one in use.
  std::uint32_t NextId() {
    do {
      ++lastId_;
    } while (lastId_ == 0 || timers_.count(lastId_) != 0);
    return lastId_;
  }

  // Under mutex_: arms the next link of a chained timer, for what is left up to its deadline
  // and at most the device's maximum; 0 when the system refuses.
  static UINT ArmLink(Timer& t) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(t.deadline - Clock::now());
    const auto delay = static_cast<UINT>(
        std::clamp<std::int64_t>(left.count(), 1, static_cast<std::int64_t>(t.deviceMaxMs)));
    return ::timeSetEvent(delay, t.resolutionMs, &Fire, reinterpret_cast<DWORD_PTR>(&t),
                          kSystemOneShot | kSystemKillSynchronous);
  }

  static void CALLBACK Fire(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    Timer& t = *reinterpret_cast<Timer*>(user);
    Timers& timers = Instance();
    {
      std::lock_guard<std::mutex> lock(timers.mutex_);
      if (t.killed) return;
      if (t.chained && Clock::now() < t.deadline) {
        t.system = ArmLink(t);  // an intermediate link: on towards the deadline
        if (t.system != 0) return;
      }
    }
    // A callback that kills its own timer frees the record: what follows uses copies.
    const std::uint32_t id = t.id;
    const bool periodic = t.periodic;
    const bool chained = t.chained;
    if (t.event != nullptr) {
      t.event->Set();
    } else {
      t.callback(id, t.user);
    }
    if (!periodic) {
      timers.Forget(id);
    } else if (chained) {
      timers.ArmNextPeriod(id);
    }
  }

  // A chained periodic timer after its callback: on to its next deadline, unless killed.
  void ArmNextPeriod(std::uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = timers_.find(id);
    if (it == timers_.end() || it->second->killed) return;
    Timer& t = *it->second;
    const auto period = std::chrono::milliseconds(t.periodMs);
    t.deadline += period;
    const auto now = Clock::now();
    while (t.deadline + kMaxLateness < now) t.deadline += period;
    t.system = ArmLink(t);
  }

  void Forget(std::uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    timers_.erase(id);
  }

  std::mutex mutex_;
  std::map<std::uint32_t, std::unique_ptr<Timer>> timers_;
  std::uint32_t lastId_ = 0;
};

bool ValidRequest(std::uint32_t delayMs, std::uint32_t flags) {
  return delayMs != 0 && delayMs <= kMaxTimerDelayMs && (flags & TIME_CALLBACK_EVENT_PULSE) == 0;
}

}  // namespace

std::uint32_t TimerDeviceMaxDelayMs() {
  if (const std::uint32_t testing = testingDeviceMaxMs.load(); testing != 0) return testing;
  static const std::uint32_t device = [] {
    TIMECAPS caps{};
    if (::timeGetDevCaps(&caps, sizeof caps) != 0 /* MMSYSERR_NOERROR */ || caps.wPeriodMax == 0)
      return kFallbackDeviceMaxMs;
    return std::min<std::uint32_t>(caps.wPeriodMax, kMaxTimerDelayMs);
  }();
  return device;
}

void SetTimerDeviceMaxDelayMsForTesting(std::uint32_t maxMs) { testingDeviceMaxMs = maxMs; }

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
