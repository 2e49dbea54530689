#include "plugin/ts/section_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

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

namespace {

TEST(SectionWriter, CursorAppendsAndLengthFieldsFillThemselves) {
  uint8_t bytes[16];
  SectionWriter w(bytes, sizeof(bytes));
  w.fill(0xEE);
  w.appendUInt8(0x42);
  const SectionWriter::Length outer = w.OpenLength(12, 0xF000);
  w.appendUInt16(0x1234);
  const SectionWriter::Length inner = w.OpenLength(8);
  const uint8_t name[] = {'a', 'b', 'c'};
  w.appendBytes(name, sizeof(name));
  w.CloseLength(inner);
  w.appendUInt32(0xA1B2C3D4);
  w.CloseLength(outer, 4);  // a CRC to follow counts too
  EXPECT_FALSE(w.error());
  EXPECT_EQ(w.position(), 13u);
  // outer: 2 + 1 + 3 + 4 bytes after it, plus the 4 to follow = 14; inner: 3.
  const uint8_t expected[] = {0x42, 0xF0, 14,   0x12, 0x34, 3,    'a',  'b',
                              'c',  0xA1, 0xB2, 0xC3, 0xD4, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof(bytes)));
}

TEST(SectionWriter, CursorAndLengthErrors) {
  const struct {
    const char* name;
    size_t size;
    int bits;
    size_t appended;
    bool error;
  } cases[] = {
      {"8-bit length fits 255", 300, 8, 255, false},
      {"8-bit length of 256 does not fit", 300, 8, 256, true},
      {"12-bit length fits 4095", 5000, 12, 4095, false},
      {"12-bit length of 4096 does not fit", 5000, 12, 4096, true},
      {"append past the end", 10, 8, 20, true},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes(c.size, 0);
    SectionWriter w(bytes.data(), bytes.size());
    const SectionWriter::Length field = w.OpenLength(c.bits);
    const size_t fieldSize = c.bits == 8 ? 1 : 2;
    const std::vector<uint8_t> body(c.appended, 0x5A);
    w.appendBytes(body.data(), body.size());
    w.CloseLength(field);
    EXPECT_EQ(w.error(), c.error) << c.name;
    if (c.appended + fieldSize > c.size) {
      EXPECT_EQ(w.position(), fieldSize) << c.name << ": a refused append leaves the cursor";
    } else if (!c.error) {
      const SectionReader r(bytes.data(), bytes.size());
      EXPECT_EQ(static_cast<size_t>(c.bits == 8 ? r.getUInt8(0) : r.getUInt12(0)), c.appended)
          << c.name;
    }
  }
}

}  // namespace
