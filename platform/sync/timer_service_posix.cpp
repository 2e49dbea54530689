// Multimedia timers on one service thread of libqmplatform.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/sync/manual_reset_event.h"
#include "platform/sync/timer_service.h"

namespace qm::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A periodic timer this far behind skips its missed ticks rather than firing them in a burst.
constexpr auto kMaxCatchUp = std::chrono::seconds(1);
// At shutdown a callback still running after this long is abandoned with its thread.
constexpr auto kShutdownWait = std::chrono::seconds(2);

// timers_ holds each live timer by id, schedule_ orders the pending expiries by deadline and then
// id. A timer stands in both, except a one-shot whose callback is running: it has left schedule_
// but stays in timers_ until the callback returns. mutex_ guards all fields and is released during
// waits and callbacks.
class TimerService {
 public:
  std::uint32_t Add(std::uint32_t delayMs, TimerCallback callback, std::uintptr_t user,
                    ManualResetEvent* event, bool periodic) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || !StartThreadLocked()) return 0;
    std::uint32_t id = NextIdLocked();
    Timer timer;
    timer.period = std::chrono::milliseconds(delayMs);
    timer.deadline = Clock::now() + timer.period;
    timer.periodic = periodic;
    timer.callback = callback;
    timer.user = user;
    timer.event = event;
    schedule_.emplace(timer.deadline, id);
    timers_.emplace(id, timer);
    // The service thread may be asleep until a later deadline, or without one. Unless woken, it
    // would miss a 5 ms timer added while it waits for a 60 s one.
    wake_.notify_all();
    return id;
  }

  bool Kill(std::uint32_t id) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return false;
    // Erases nothing for a one-shot in its callback. The service thread is not woken: at worst it
    // wakes at the old deadline and looks at the schedule again.
    schedule_.erase({it->second.deadline, id});
    timers_.erase(it);
    // The service thread cannot wait for itself: a callback that kills its own timer (or another
    // one) returns first and nothing of the killed timer runs afterwards.
    if (std::this_thread::get_id() != threadId_) {
      // Passes at once unless this very timer's callback is running. The wait releases mutex_,
      // which Run needs to record the end of the callback.
      callbackDone_.wait(lock, [&] { return runningId_ != id; });
    }
    return true;
  }

  void Stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    timers_.clear();
    schedule_.clear();
    wake_.notify_all();
    if (!thread_.joinable()) return;
    if (std::this_thread::get_id() == threadId_) {
      thread_.detach();  // exit() called from a callback: the thread ends when it returns
      return;
    }
    // join has no time limit, so the end of the thread is awaited through threadEnded_ first. The
    // wait also gives up mutex_, without which Run could not see stopping_.
    if (exited_.wait_for(lock, kShutdownWait, [this] { return threadEnded_; })) {
      lock.unlock();
      thread_.join();
    } else {
      thread_.detach();  // a callback that never returns; the service object is never freed
    }
  }

 private:
  struct Timer {
    Clock::time_point deadline;
    Clock::duration period{};
    bool periodic = false;
    TimerCallback callback = nullptr;
    std::uintptr_t user = 0;
    ManualResetEvent* event = nullptr;
  };

  bool StartThreadLocked() {
    if (thread_.joinable()) return true;
    try {
      // The new thread blocks on mutex_ at the top of Run until Add returns, so it finds threadId_
      // set and the first timer scheduled.
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      return false;
    }
    threadId_ = thread_.get_id();
    return true;
  }

  std::uint32_t NextIdLocked() {
    for (;;) {
      // Zero means failure to callers and "no callback" in runningId_, so the counter steps from
      // 0xFFFFFFFF to 1. After such a wrap, ids still in timers_ are passed over.
      std::uint32_t id = nextId_++;
      if (nextId_ == 0) nextId_ = 1;
      if (id != 0 && timers_.find(id) == timers_.end()) return id;
    }
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      if (schedule_.empty()) {
        wake_.wait(lock);
        continue;
      }
      // Copied, not referenced, because the schedule entry is erased before the id is last used.
      const auto [deadline, id] = *schedule_.begin();
      const auto now = Clock::now();
      if (deadline > now) {
        // May end early for a new timer, a stop or no reason at all, so the loop starts over and
        // reads the earliest deadline afresh.
        wake_.wait_until(lock, deadline);
        continue;
      }
      schedule_.erase(schedule_.begin());
      Timer& timer = timers_.at(id);
      if (timer.periodic) {
        auto next = timer.deadline + timer.period;
        // Up to the limit, next may already be past and fires on the following pass. Beyond it,
        // whole periods are skipped: with a 20 ms period and 1,510 ms of lateness, missed is 75
        // and next is 76 periods (1,520 ms) after the old deadline, 10 ms from now. The present
        // tick still fires once.
        if (now - timer.deadline > kMaxCatchUp) {
          const auto missed = (now - timer.deadline) / timer.period;
          next = timer.deadline + (missed + 1) * timer.period;
        }
        // Must equal the deadline in the schedule entry, since Kill finds that entry by it.
        timer.deadline = next;
        schedule_.emplace(next, id);
      }
      // Copied while locked: once the lock is dropped, Kill or Stop may erase the timer that the
      // reference points to.
      const TimerCallback callback = timer.callback;
      const std::uintptr_t user = timer.user;
      ManualResetEvent* event = timer.event;
      const bool periodic = timer.periodic;
      runningId_ = id;
      // The callback may itself set or kill timers, which takes mutex_; holding it here would
      // deadlock.
      lock.unlock();
      if (event != nullptr) {
        event->Set();
      } else {
        callback(id, user);
      }
      lock.lock();
      runningId_ = 0;
      // Only now does a one-shot become unknown to Kill. If the callback killed it already, this
      // erases nothing.
      if (!periodic) timers_.erase(id);
      callbackDone_.notify_all();
    }
    threadEnded_ = true;
    exited_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable callbackDone_;
  std::condition_variable exited_;
  std::map<std::uint32_t, Timer> timers_;
  std::set<std::pair<Clock::time_point, std::uint32_t>> schedule_;
  std::uint32_t nextId_ = 1;
  std::uint32_t runningId_ = 0;
  std::thread thread_;
  std::thread::id threadId_;
  bool stopping_ = false;
  bool threadEnded_ = false;
};

// Created at the first use, stopped (never freed, so late callers find a stopped service rather
// than freed memory) when the library is unloaded or the process exits.
std::atomic<TimerService*> g_service{nullptr};
std::mutex g_serviceCreation;

// The first load avoids the lock once the service exists. The second, under the lock, keeps two
// first callers from each creating one; release and acquire make the constructed object visible
// with its pointer.
TimerService* Service() {
  TimerService* service = g_service.load(std::memory_order_acquire);
  if (service != nullptr) return service;
  std::lock_guard<std::mutex> lock(g_serviceCreation);
  service = g_service.load(std::memory_order_relaxed);
  if (service == nullptr) {
    service = new TimerService();
    g_service.store(service, std::memory_order_release);
  }
  return service;
}

struct ServiceShutdown {
  ~ServiceShutdown() {
    // Reads the pointer directly, as Service() would create a service just to stop it.
    if (TimerService* service = g_service.load(std::memory_order_acquire)) service->Stop();
  }
} g_serviceShutdown;

std::uint32_t AddTimer(std::uint32_t delayMs, TimerCallback callback, std::uintptr_t user,
                       ManualResetEvent* event, std::uint32_t flags) {
  if (delayMs == 0 || delayMs > kMaxTimerDelayMs || (flags & TIME_CALLBACK_EVENT_PULSE) != 0) {
    return 0;
  }
  // Any bit outside these three is an unknown flag and refuses the timer.
  if ((flags & ~(TIME_PERIODIC | TIME_CALLBACK_EVENT_SET | TIME_KILL_SYNCHRONOUS)) != 0) return 0;
  return Service()->Add(delayMs, callback, user, event, (flags & TIME_PERIODIC) != 0);
}

}  // namespace

std::uint32_t TimeSetEvent(std::uint32_t delayMs, std::uint32_t /*resolutionMs*/,
                           TimerCallback callback, std::uintptr_t user, std::uint32_t flags) {
  if (callback == nullptr || (flags & TIME_CALLBACK_EVENT_SET) != 0) return 0;
  return AddTimer(delayMs, callback, user, nullptr, flags);
}

std::uint32_t TimeSetEvent(std::uint32_t delayMs, std::uint32_t /*resolutionMs*/,
                           ManualResetEvent* event, std::uint32_t flags) {
  if (event == nullptr || (flags & TIME_CALLBACK_EVENT_SET) == 0) return 0;
  return AddTimer(delayMs, nullptr, 0, event, flags);
}

std::uint32_t TimeKillEvent(std::uint32_t timerId) {
  if (timerId == 0) return MMSYSERR_INVALPARAM;
  return Service()->Kill(timerId) ? TIMERR_NOERROR : MMSYSERR_INVALPARAM;
}

std::uint32_t TimeBeginPeriod(std::uint32_t /*periodMs*/) { return TIMERR_NOERROR; }
std::uint32_t TimeEndPeriod(std::uint32_t /*periodMs*/) { return TIMERR_NOERROR; }

}  // namespace qm::platform
