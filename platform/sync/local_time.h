// The machine's local calendar time (localtime_r on Linux, localtime_s on Windows), with the
// offset from UTC in force at that moment (daylight saving time included). Thread-safe: nothing
// is shared between calls. The time zone is the process's (TZ, else the system's).
#pragma once

#include <ctime>

namespace qm::platform {

// Fills *local; *utcOffsetSeconds (when given) gets the seconds east of UTC, e.g. 3600 for
// CET. false (outputs untouched) when the time cannot be represented.
bool LocalTime(std::time_t when, std::tm* local, long* utcOffsetSeconds = nullptr);

}  // namespace qm::platform
