#include "plugin/ts/ts_process_routines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "plugin/ts/ts_test_support.h"

namespace {

using qmts_test::DrainLog;
using qmts_test::LogContains;
using qmts_test::MakePacket;
using qmts_test::Packet;
using qmts_test::PacketOptions;

// Bit-at-a-time MPEG-2 CRC, independent of the table-driven one under test.
uint32_t BitwiseCrc(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= uint32_t{data[i]} << 24;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// A 14-byte PES header with the PTS flag and the given 33-bit PTS, laid out as ISO/IEC 13818-1.
std::vector<uint8_t> PesHeaderWithPts(uint64_t pts, bool ptsFlag = true) {
  return {0x00,
          0x00,
          0x01,
          0xE0,
          0x00,
          0x00,
          0x80,
          static_cast<uint8_t>(ptsFlag ? 0x80 : 0x00),
          0x05,
          static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E)),
          static_cast<uint8_t>(pts >> 22),
          static_cast<uint8_t>(0x01 | ((pts >> 14) & 0xFE)),
          static_cast<uint8_t>(pts >> 7),
          static_cast<uint8_t>(0x01 | ((pts << 1) & 0xFE))};
}

TEST(CTSProcessRoutinesCrc, MatchesCheckValueAndBitwiseReference) {
  const char digits[] = "123456789";
  EXPECT_EQ(CTSProcessRoutines::CalculateCRC32(reinterpret_cast<const uint8_t*>(digits), 9),
            0x0376E6E7u);
  EXPECT_EQ(CTSProcessRoutines::CalculateCRC32(nullptr, 0), 0xFFFFFFFFu);
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  for (size_t n : {1u, 2u, 3u, 17u, 255u, 1000u}) {
    EXPECT_EQ(CTSProcessRoutines::CalculateCRC32(data.data(), n), BitwiseCrc(data.data(), n)) << n;
  }
}

TEST(CTSProcessRoutinesCrc, WholeSectionWithStoredCrcYieldsZero) {
  std::vector<uint8_t> section = {0x4E, 0xF0, 0x0F, 0x01, 0x02, 0xC3, 0x00, 0x00, 0x00,
                                  0x04, 0x20, 0xFA, 0x00, 0x4E, 0,    0,    0,    0};
  CTSProcessRoutines::StoreCRC32(section.data(), section.size());
  EXPECT_EQ(CTSProcessRoutines::CalculateCRC32(section.data(), section.size()), 0u);
  section[7] ^= 0x01;
  EXPECT_NE(CTSProcessRoutines::CalculateCRC32(section.data(), section.size()), 0u);
}

// Each test runs in its own process, so this is the table's first use: several threads race to
// build it (ThreadSanitizer checks the once-only guard).
TEST(CTSProcessRoutinesCrc, FirstUseFromSeveralThreadsAgrees) {
  const char digits[] = "123456789";
  std::vector<std::thread> threads;
  std::vector<uint32_t> results(8, 0);
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&results, &digits, t] {
      results[t] = CTSProcessRoutines::CalculateCRC32(reinterpret_cast<const uint8_t*>(digits), 9);
    });
  }
  for (auto& th : threads) th.join();
  for (uint32_t r : results) EXPECT_EQ(r, 0x0376E6E7u);
}

struct OffsetCase {
  const char* name;
  PacketOptions options;
  std::vector<uint8_t> payload;
  int payloadOffset;
  int sectionOffset;
};

TEST(CTSProcessRoutinesOffsets, PayloadAndSectionDataOffsets) {
  const OffsetCase cases[] = {
      {"payload only", {}, {0x00}, 4, 4},
      {"unit start, pointer 0", {.pusi = true}, {0x00}, 4, 5},
      {"adaptation 7, pointer 2", {.pusi = true, .adaptationLength = 7}, {0x02}, 12, 15},
      {"adaptation 0", {.adaptationLength = 0}, {0x00}, 5, 5},
      {"adaptation fills the packet", {.adaptationLength = 183}, {}, 188, 188},
      {"unit start without room for the pointer",
       {.pusi = true, .adaptationLength = 183},
       {},
       188,
       -1},
      {"pointer past the end", {.pusi = true}, {0xC0}, 4, -1},
      {"pointer to the last byte", {.pusi = true}, {182}, 4, 187},
  };
  for (const auto& c : cases) {
    const Packet p = MakePacket(0x100, 0, c.payload, c.options);
    EXPECT_EQ(CTSProcessRoutines::GetPayloadOffset(p.data()), c.payloadOffset) << c.name;
    EXPECT_EQ(CTSProcessRoutines::GetSectionDataOffset(p.data()), c.sectionOffset) << c.name;
  }
}

TEST(CTSProcessRoutinesOffsets, NoPayloadGivesMinusOneAndSectionWarning) {
  DrainLog();
  Packet p = MakePacket(0x100, 0, {}, {.pusi = true, .adaptationLength = 183, .payload = false});
  EXPECT_EQ(CTSProcessRoutines::GetPayloadOffset(p.data()), -1);
  EXPECT_EQ(CTSProcessRoutines::GetSectionDataOffset(p.data()), -1);
  const auto lines = DrainLog();
  EXPECT_TRUE(LogContains(lines,
                          u"CTSProcessRoutines::GetSectionDataOffset. Warning. Only adaptation "
                          u"field is present in the payload."))
      << qmts_test::JoinLog(lines);
  p[3] = 0x00;  // adaptation_field_control 0 (reserved)
  EXPECT_EQ(CTSProcessRoutines::GetPayloadOffset(p.data()), -1);
  // An adaptation field length that runs past the packet leaves no payload.
  Packet q = MakePacket(0x100, 0, {}, {.adaptationLength = 10});
  q[4] = 200;
  EXPECT_EQ(CTSProcessRoutines::GetPayloadOffset(q.data()), -1);
}

TEST(CTSProcessRoutinesTimestamps, PesTimestamp) {
  struct Case {
    const char* name;
    std::vector<uint8_t> header;
    int64_t expected;
  };
  const uint64_t maxPts = (uint64_t{1} << 33) - 1;
  auto badStart = PesHeaderWithPts(1000);
  badStart[2] = 0x02;
  const Case cases[] = {
      {"zero", PesHeaderWithPts(0), 0},
      {"90 kHz tick", PesHeaderWithPts(1), 300},
      {"mixed bits", PesHeaderWithPts(0x1'2345'6789), int64_t{0x1'2345'6789} * 300},
      {"largest 33-bit PTS", PesHeaderWithPts(maxPts), static_cast<int64_t>(maxPts) * 300},
      {"no PTS flag", PesHeaderWithPts(1000, false), -1},
      {"bad start code", badStart, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CTSProcessRoutines::GetPESTimestamp(c.header), c.expected) << c.name;
  }
  const auto full = PesHeaderWithPts(1000);
  EXPECT_EQ(CTSProcessRoutines::GetPESTimestamp(std::span(full.data(), 13)), -1) << "cut header";
  EXPECT_EQ(CTSProcessRoutines::GetPESTimestamp({}), -1);
}

TEST(CTSProcessRoutinesTimestamps, PacketTimestamp) {
  const auto header = PesHeaderWithPts(90000);
  EXPECT_EQ(
      CTSProcessRoutines::GetPacketTimestamp(MakePacket(0x44, 0, header, {.pusi = true}).data()),
      27000000);
  EXPECT_EQ(CTSProcessRoutines::GetPacketTimestamp(
                MakePacket(0x44, 0, header, {.pusi = true, .adaptationLength = 7}).data()),
            27000000);
  EXPECT_EQ(CTSProcessRoutines::GetPacketTimestamp(MakePacket(0x44, 0, header, {}).data()), -1)
      << "no unit start";
  EXPECT_EQ(CTSProcessRoutines::GetPacketTimestamp(
                MakePacket(0x44, 0, {}, {.pusi = true, .adaptationLength = 183, .payload = false})
                    .data()),
            -1)
      << "no payload";
  // 14 header bytes just fit after an adaptation field of 169; with 170 they do not.
  EXPECT_EQ(CTSProcessRoutines::GetPacketTimestamp(
                MakePacket(0x44, 0, header, {.pusi = true, .adaptationLength = 169}).data()),
            27000000);
  EXPECT_EQ(CTSProcessRoutines::GetPacketTimestamp(
                MakePacket(0x44, 0, header, {.pusi = true, .adaptationLength = 170}).data()),
            -1);
}

// Pack header bytes for an SCR, with the marker bits set as an encoder writes them.
std::vector<uint8_t> PackHeader(uint64_t base, uint32_t ext) {
  return {0x00,
          0x00,
          0x01,
          0xBA,
          static_cast<uint8_t>(0x44 | ((base >> 27) & 0x38) | ((base >> 28) & 0x03)),
          static_cast<uint8_t>(base >> 20),
          static_cast<uint8_t>(0x04 | ((base >> 12) & 0xF8) | ((base >> 13) & 0x03)),
          static_cast<uint8_t>(base >> 5),
          static_cast<uint8_t>(0x04 | ((base << 3) & 0xF8) | ((ext >> 7) & 0x03)),
          static_cast<uint8_t>(0x01 | ((ext << 1) & 0xFE)),
          0x01,
          0x89,
          0xC3,
          0xF8};
}

TEST(CTSProcessRoutinesTimestamps, PackScr) {
  const struct {
    uint64_t base;
    uint32_t ext;
  } cases[] = {{0, 0}, {1, 299}, {0x1'FFFF'FFFF, 299}, {0x1'2345'6789, 123}, {3600 * 90000, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(CTSProcessRoutines::GetPackSCR(PackHeader(c.base, c.ext)),
              static_cast<int64_t>(c.base * 300 + c.ext))
        << c.base << "/" << c.ext;
  }
  const auto h = PackHeader(5, 5);
  EXPECT_EQ(CTSProcessRoutines::GetPackSCR(std::span(h.data(), 9)), -1);
}

TEST(CTSProcessRoutinesRestamp, RewritesIdentifiersAndRenewsCrc) {
  std::vector<uint8_t> eit = {0x4E, 0xF0, 0x0F, 0x04, 0x01, 0xC3, 0x00, 0x00, 0x00,
                              0x04, 0x20, 0xFA, 0x00, 0x4E, 0xAA, 0xBB, 0xCC, 0xDD};
  CTSProcessRoutines::StoreCRC32(eit.data(), eit.size());
  std::vector<uint8_t> copy = eit;
  EXPECT_EQ(CTSProcessRoutines::RestampSection(copy.data(), static_cast<int>(copy.size()), 0x0101,
                                               520, 521),
            1);
  EXPECT_EQ(copy[3], 0x01);
  EXPECT_EQ(copy[4], 0x01);
  EXPECT_EQ(copy[8], 0x02);
  EXPECT_EQ(copy[9], 0x08);
  EXPECT_EQ(copy[10], 0x02);
  EXPECT_EQ(copy[11], 0x09);
  EXPECT_EQ(std::memcmp(copy.data() + 12, eit.data() + 12, 2), 0);
  EXPECT_EQ(CTSProcessRoutines::CalculateCRC32(copy.data(), copy.size()), 0u);

  // All identifiers 0: only the CRC is renewed.
  std::vector<uint8_t> damaged = eit;
  damaged[14] = 0;
  damaged[15] = 0;
  damaged[16] = 0;
  damaged[17] = 0;
  EXPECT_EQ(CTSProcessRoutines::RestampSection(damaged.data(), 18, 0, 0, 0), 1);
  EXPECT_TRUE(qmts_test::BytesEqual(eit.data(), eit.size(), damaged.data(), damaged.size()));
}

TEST(CTSProcessRoutinesRestamp, TooShortSectionIsLeftUntouched) {
  std::vector<uint8_t> tiny(15, 0x5A);
  const auto before = tiny;
  EXPECT_EQ(CTSProcessRoutines::RestampSection(tiny.data(), 15, 1, 2, 3), 0);
  EXPECT_EQ(tiny, before);
  EXPECT_EQ(CTSProcessRoutines::RestampSection(nullptr, 100, 1, 2, 3), 0);
  EXPECT_EQ(CTSProcessRoutines::RestampSection(tiny.data(), -5, 1, 2, 3), 0);
}

}  // namespace
