// Time-out values and wait results shared by the waiting functions of the platform layer.
// A wait takes a number of milliseconds; kInfinite (INFINITE on Windows) waits without limit.
// WaitResult carries the values of WaitForSingleObject's results.
#pragma once

#include <cstdint>

namespace qm::platform {

inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

enum class WaitResult : std::uint32_t {
  kSignalled = 0x00000000,  // WAIT_OBJECT_0
  kTimeout = 0x00000102,    // WAIT_TIMEOUT
  kFailed = 0xFFFFFFFF,     // WAIT_FAILED (GetLastError tells why)
};

}  // namespace qm::platform
