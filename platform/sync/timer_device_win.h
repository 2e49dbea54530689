// Windows only: the longest delay the system's multimedia timer takes in one piece. Windows
// gives 1,000,000 ms (timeGetDevCaps' wPeriodMax), Wine 65,535 ms; the timer service
// (timer_service_win.cpp) chains one-shot timers up to every longer deadline the facade accepts.
// Thread-safe.
#pragma once

#include <cstdint>

namespace qm::platform {

// The device's maximum, never above kMaxTimerDelayMs; 65,535 ms when the device cannot be asked.
std::uint32_t TimerDeviceMaxDelayMs();

// Tests only: makes the service treat `maxMs` as the device's maximum for timers set from now
// on (0 goes back to the device's own), so that chained timers are tested with short delays.
void SetTimerDeviceMaxDelayMsForTesting(std::uint32_t maxMs);

}  // namespace qm::platform
