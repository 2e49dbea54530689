// Time fields of DVB SI: UTC as 16-bit Modified Julian Date plus 24-bit BCD hh:mm:ss, and
// durations as 24-bit BCD. Also reads the "YYYY-MM-DDTHH:MM:SSZ" form used in descriptions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qm::muxgen {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kMjdOfUnixEpoch = 40587;

// Seconds since 1970-01-01T00:00:00Z, or nothing when the text is not that exact form.
std::optional<int64_t> ParseUtc(std::string_view text);

// 40-bit MJD + BCD time, as libdvbpsi carries start_time and utc_time.
uint64_t EncodeMjdUtc(int64_t unix_seconds);

// 24-bit BCD hhmmss; hours above 99 are not representable and are clamped.
uint32_t EncodeBcdDuration(int64_t seconds);

}  // namespace qm::muxgen
