// Timer tests' shared pieces (tests only): the clock, the deadline granularity, the flag sets,
// and Firing, which records each callback's id and time and sets an event once `wanted`
// callbacks have come. Callback runs on the timer thread; the other members lock `mutex`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/sync/manual_reset_event.h"
#include "platform/sync/timer_service.h"

namespace qm::platform::timer_test {

using Clock = std::chrono::steady_clock;

// Windows counts timer deadlines in whole milliseconds, so a finer clock may see a tick up to
// one millisecond before it.
inline constexpr std::chrono::milliseconds kGranularity(1);

inline constexpr std::uint32_t kOneShot = TIME_ONESHOT | TIME_KILL_SYNCHRONOUS;
inline constexpr std::uint32_t kPeriodic = TIME_PERIODIC | TIME_KILL_SYNCHRONOUS;

struct Firing {
  std::mutex mutex;
  std::vector<std::uint32_t> ids;
  std::vector<Clock::time_point> times;
  ManualResetEvent reached;
  std::size_t wanted = 1;

  static void Callback(std::uint32_t id, std::uintptr_t user) {
    auto* self = reinterpret_cast<Firing*>(user);
    std::size_t count;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->ids.push_back(id);
      self->times.push_back(Clock::now());
      count = self->ids.size();
    }
    if (count >= self->wanted) self->reached.Set();
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return ids.size();
  }
  std::uintptr_t User() { return reinterpret_cast<std::uintptr_t>(this); }
};

}  // namespace qm::platform::timer_test
