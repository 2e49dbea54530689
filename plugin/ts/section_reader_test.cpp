#include "plugin/ts/section_reader.h"

#include <gtest/gtest.h>

namespace {

TEST(SectionReader, ReadsBigEndianAndFailsSoftlyPastTheEnd) {
  const uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
  const SectionReader r(bytes, sizeof(bytes));
  EXPECT_EQ(r.getUInt8(4), 0x9A);
  EXPECT_EQ(r.getUInt16(0), 0x1234);
  EXPECT_EQ(r.getUInt32(1), 0x3456789Au);
  EXPECT_EQ(r.getUInt13(0), 0x1234);
  EXPECT_EQ(r.getUInt12(3), 0x089A);
  EXPECT_FALSE(r.error());
  const struct {
    const char* name;
    uint32_t value;
  } outside[] = {{"8 at end", r.getUInt8(5)},
                 {"16 across end", r.getUInt16(4)},
                 {"32 across end", r.getUInt32(2)},
                 {"huge offset", r.getUInt32(SIZE_MAX - 1)}};
  for (const auto& c : outside) EXPECT_EQ(c.value, 0u) << c.name;
  EXPECT_TRUE(r.error()) << "the error is sticky";
  EXPECT_EQ(r.getUInt8(0), 0x12) << "reads inside still work after an error";

  const SectionReader empty(nullptr, 100);
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.getUInt8(0), 0);
  EXPECT_TRUE(empty.error());
}

TEST(SectionWriter, WritesInsideAndRefusesOutside) {
  uint8_t bytes[6] = {};
  SectionWriter w(bytes, sizeof(bytes));
  w.fill(0xFF);
  w.putUInt16(0, 0xABCD);
  w.putUInt32(2, 0x01020304);
  EXPECT_FALSE(w.error());
  const uint8_t expected[] = {0xAB, 0xCD, 0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof(bytes)));
  w.putUInt16(5, 0xEEEE);
  w.putUInt32(3, 0xEEEEEEEE);
  const uint8_t extra[] = {1, 2};
  w.putBytes(5, extra, 2);
  w.putUInt8(6, 0xEE);
  EXPECT_TRUE(w.error());
  EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof(bytes))) << "nothing written partially";
}

}  // namespace
