/*
 * Converts between text, Unix seconds and the packed time fields of DVB SI. ParseUtc checks the
 * fixed layout, reads the digits and counts days through DaysFromCivil; the two encoders split
 * seconds into hours, minutes and seconds and pack each as two BCD digits.
 */
#include "tools/muxgen/dvb_time.h"

#include <algorithm>

namespace qm::muxgen {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year, which puts the leap day at the
  // year's end. For 1970-01-01 this gives year 1969, era 4, doe 135080 and finally day 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Holds for 0 to 99: 59 becomes 0x59.
uint32_t Bcd2(int64_t v) { return static_cast<uint32_t>(((v / 10) << 4) | (v % 10)); }

// Does no bounds check, so the caller must have verified the length first.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::optional<int64_t> ParseUtc(std::string_view t) {
  // 0123456789012345678 9
  // YYYY-MM-DDTHH:MM:SSZ
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
      t[16] != ':' || t[19] != 'Z')
    return std::nullopt;
  int y, mo, d, h, mi, s;
  if (!Digits(t, 0, 4, &y) || !Digits(t, 5, 2, &mo) || !Digits(t, 8, 2, &d) ||
      !Digits(t, 11, 2, &h) || !Digits(t, 14, 2, &mi) || !Digits(t, 17, 2, &s))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * kSecondsPerDay +
         h * 3600 + mi * 60 + s;
}

uint64_t EncodeMjdUtc(int64_t unix_seconds) {
  int64_t days = unix_seconds / kSecondsPerDay;
  int64_t rest = unix_seconds % kSecondsPerDay;
  // Division truncates toward zero, so times before 1970 need moving to the previous day: -1
  // becomes day -1 at 23:59:59.
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  const uint64_t mjd = static_cast<uint64_t>(days + kMjdOfUnixEpoch) & 0xFFFF;
  const uint32_t bcd = (Bcd2(rest / 3600) << 16) | (Bcd2(rest / 60 % 60) << 8) | Bcd2(rest % 60);
  return (mjd << 24) | bcd;
}

uint32_t EncodeBcdDuration(int64_t seconds) {
  // Without the limit the hours would overflow two BCD digits; 100 hours gives 0x995959 and a
  // negative duration gives 0.
  seconds = std::clamp<int64_t>(seconds, 0, 99 * 3600 + 59 * 60 + 59);
  return (Bcd2(seconds / 3600) << 16) | (Bcd2(seconds / 60 % 60) << 8) | Bcd2(seconds % 60);
}

}  // namespace qm::muxgen
