// GetTickCount: milliseconds of the monotonic clock as a 32-bit count that wraps after about
// 49.7 days, as on Windows. Windows counts from boot; so does CLOCK_MONOTONIC here (suspended
// time excluded). Compare two counts by unsigned subtraction.
#pragma once

#include <cstdint>

namespace qm::platform {

std::uint32_t GetTickCount();

}  // namespace qm::platform
