// Multimedia timers (timeSetEvent, timeKillEvent, timeBeginPeriod, timeEndPeriod).
//
// One service thread per process (in libqmplatform), started at the first TimeSetEvent and
// stopped when the library is unloaded or the process exits; every callback runs on it, one at a
// time, as Windows runs multimedia timer callbacks on one thread. A callback that blocks delays
// the other timers.
// - One-shot timers fire once after delayMs and are then gone; periodic timers fire every
//   delayMs on absolute deadlines (start + n * period), so lateness never accumulates as drift.
//   A periodic timer that falls more than one second behind (a stalled callback, a suspended
//   machine) skips the missed ticks instead of firing them in a burst.
// - resolutionMs is accepted and ignored (the clock is the monotonic clock with nanosecond
//   waits); TimeBeginPeriod/TimeEndPeriod are no-ops that return TIMERR_NOERROR.
// - TIME_CALLBACK_FUNCTION calls callback(id, user); TIME_CALLBACK_EVENT_SET sets the given
//   ManualResetEvent instead. TIME_CALLBACK_EVENT_PULSE is not supported (TimeSetEvent fails).
// - TimeKillEvent is always synchronous (as with TIME_KILL_SYNCHRONOUS): when it returns, no
//   callback of that timer runs or will run; it waits for a callback in flight, except when
//   called on the service thread itself (from that or another timer's callback), where it cannot.
//   Callers must not hold a lock in TimeKillEvent that the callback takes.
// - Ids are nonzero, count upwards and are not reused until the 32-bit counter wraps (never
//   while the old id is alive).
// - TimeSetEvent fails (returns 0) for a delay of 0 or above kMaxTimerDelayMs (Windows' limit), a
//   missing callback or event, an unknown callback type, or after the service has shut down.
// Windows realisation: timeSetEvent/timeKillEvent (winmm), always with TIME_KILL_SYNCHRONOUS; a
// record per timer turns winmm's callback into the layer's. Windows counts in whole milliseconds,
// so a timer may fire up to 1 ms before its deadline as a finer clock measures it. A delay above
// what the system's timer takes in one piece (Wine: 65,535 ms) is reached by chaining one-shot
// system timers up to the deadline (timer_device_win.h), so every delay up to kMaxTimerDelayMs
// works on Wine as on Windows.
#pragma once

#include <cstdint>

namespace qm::platform {

class ManualResetEvent;

inline constexpr std::uint32_t TIME_ONESHOT = 0x0000;
inline constexpr std::uint32_t TIME_PERIODIC = 0x0001;
inline constexpr std::uint32_t TIME_CALLBACK_FUNCTION = 0x0000;
inline constexpr std::uint32_t TIME_CALLBACK_EVENT_SET = 0x0010;
inline constexpr std::uint32_t TIME_CALLBACK_EVENT_PULSE = 0x0020;
inline constexpr std::uint32_t TIME_KILL_SYNCHRONOUS = 0x0100;

// The longest delay Windows accepts (timeGetDevCaps' wPeriodMax).
inline constexpr std::uint32_t kMaxTimerDelayMs = 1000000;

inline constexpr std::uint32_t TIMERR_NOERROR = 0;
inline constexpr std::uint32_t MMSYSERR_INVALPARAM = 11;

// The callback form: the timer's id and the user value given to TimeSetEvent.
using TimerCallback = void (*)(std::uint32_t timerId, std::uintptr_t user);

// Callback variant: flags without TIME_CALLBACK_EVENT_SET. Returns the timer id, 0 on failure.
std::uint32_t TimeSetEvent(std::uint32_t delayMs, std::uint32_t resolutionMs,
                           TimerCallback callback, std::uintptr_t user, std::uint32_t flags);

// Event variant: flags must include TIME_CALLBACK_EVENT_SET; the event is set at each expiry.
// The event is not owned and must outlive the timer (kill the timer first).
std::uint32_t TimeSetEvent(std::uint32_t delayMs, std::uint32_t resolutionMs,
                           ManualResetEvent* event, std::uint32_t flags);

// TIMERR_NOERROR when the timer existed (a one-shot timer whose callback is running still
// exists until the callback returns), MMSYSERR_INVALPARAM otherwise.
std::uint32_t TimeKillEvent(std::uint32_t timerId);

std::uint32_t TimeBeginPeriod(std::uint32_t periodMs);
std::uint32_t TimeEndPeriod(std::uint32_t periodMs);

}  // namespace qm::platform
