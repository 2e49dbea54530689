#include "platform/sync/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <span>
#include <string>

#include "platform/process/environment.h"

namespace qm::platform {
namespace {

// Puts TZ to a POSIX rule for the test's lifetime and restores the previous value.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* rule) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    SetEnvironmentVariable("TZ", rule);
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      SetEnvironmentVariable("TZ", *saved_);
    } else {
      UnsetEnvironmentVariable("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

struct ZoneCase {
  const char* rule;
  std::time_t when;
  int hour;
  int minute;
  long offset;
};

void ExpectLocalTimes(std::span<const ZoneCase> cases) {
  for (const ZoneCase& c : cases) {
    ScopedTimeZone zone(c.rule);
    std::tm local{};
    long offset = 1;
    ASSERT_TRUE(LocalTime(c.when, &local, &offset)) << c.rule;
    EXPECT_EQ(local.tm_hour, c.hour) << c.rule;
    EXPECT_EQ(local.tm_min, c.minute) << c.rule;
    EXPECT_EQ(offset, c.offset) << c.rule;
  }
}

// Fixed offsets east and west of UTC, one with half hours, to catch a lost sign or minutes.
TEST(LocalTime, GivesCalendarTimeAndOffsetOfTheZone) {
  const ZoneCase cases[] = {
      {"CET-1", 1768478400, 13, 0, 3600},      // 2026-01-15 12:00 UTC
      {"NST3:30", 1768478400, 8, 30, -12600},  // Newfoundland, no daylight saving
      {"UTC0", 0, 0, 0, 0},
  };
  ExpectLocalTimes(cases);
}

// Central European rules: UTC+1 in winter, UTC+2 from the last Sunday of March to the last
// Sunday of October; the offset in summer includes the hour of daylight saving time.
TEST(LocalTime, OffsetFollowsDaylightSavingTime) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows C runtime reads no daylight saving rules from TZ (the system's "
                  "own time zone carries them)";
#endif
  const ZoneCase cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1768478400, 13, 0, 3600},  // 2026-01-15 12:00 UTC
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1784030400, 14, 0, 7200},  // 2026-07-14 12:00 UTC
  };
  ExpectLocalTimes(cases);
}

TEST(LocalTime, OffsetIsOptional) {
  ScopedTimeZone zone("UTC0");
  std::tm local{};
  ASSERT_TRUE(LocalTime(86400 + 3661, &local));
  EXPECT_EQ(local.tm_mday, 2);
  EXPECT_EQ(local.tm_hour, 1);
  EXPECT_EQ(local.tm_min, 1);
  EXPECT_EQ(local.tm_sec, 1);
}

}  // namespace
}  // namespace qm::platform
