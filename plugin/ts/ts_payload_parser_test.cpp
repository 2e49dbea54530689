#include "plugin/ts/ts_payload_parser.h"

#include <gtest/gtest.h>

#include <vector>

#include "plugin/ts/ts_test_support.h"

namespace {

using qmts_test::DrainLog;
using qmts_test::JoinLog;
using qmts_test::LogContains;
using qmts_test::MakePacket;
using qmts_test::Packet;

constexpr uint16_t kPid = 0x0123;

// A PES packet (video stream id) of total length `size` (>= 6) with a recognisable body.
std::vector<uint8_t> MakePes(size_t size, uint8_t seed = 1) {
  std::vector<uint8_t> pes(size);
  pes[0] = 0x00;
  pes[1] = 0x00;
  pes[2] = 0x01;
  pes[3] = 0xE0;
  pes[4] = static_cast<uint8_t>((size - 6) >> 8);
  pes[5] = static_cast<uint8_t>(size - 6);
  for (size_t i = 6; i < size; ++i) pes[i] = static_cast<uint8_t>(i * 7 + seed);
  return pes;
}

// Splits a unit into payload-only packets with counters firstCc, firstCc + 1, ...
std::vector<Packet> Split(const std::vector<uint8_t>& unit, uint8_t firstCc, uint16_t pid = kPid) {
  std::vector<Packet> packets;
  for (size_t pos = 0, i = 0; pos < unit.size(); pos += 184, ++i) {
    std::vector<uint8_t> chunk(unit.begin() + static_cast<long>(pos),
                               unit.begin() + static_cast<long>(std::min(pos + 184, unit.size())));
    packets.push_back(
        MakePacket(pid, static_cast<uint8_t>((firstCc + i) & 0x0F), chunk, {.pusi = i == 0}));
  }
  return packets;
}

class PESParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(parser.Init(kPid), 1);
    DrainLog();
  }
  void ExpectUnit(const std::vector<uint8_t>& pes) {
    ASSERT_EQ(parser.GetState(), CTSPayloadParser::kStateComplete);
    ASSERT_EQ(parser.GetUnitLength(), static_cast<int>(pes.size()));
    EXPECT_TRUE(qmts_test::BytesEqual(pes.data(), pes.size(), parser.GetBuffer(), pes.size()));
  }
  CTSPESPayloadParser parser;
};

TEST_F(PESParserTest, ReassemblesAUnitAcrossPackets) {
  const auto pes = MakePes(500);
  const auto packets = Split(pes, 3);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(parser.AddPacket(packets[0].data()), 0);
  EXPECT_EQ(parser.GetState(), CTSPayloadParser::kStateCollecting);
  EXPECT_EQ(parser.GetCollected(), 184);
  EXPECT_EQ(parser.AddPacket(packets[1].data()), 0);
  EXPECT_EQ(parser.AddPacket(packets[2].data()), 1);
  EXPECT_EQ(parser.GetCollected(), 3 * 184) << "the whole last payload is appended";
  ExpectUnit(pes);
  // A completed parser accepts nothing more of its PID.
  EXPECT_EQ(parser.AddPacket(Split(MakePes(50), 6)[0].data()), 0);
  EXPECT_EQ(parser.GetCollected(), 3 * 184);
  EXPECT_TRUE(DrainLog().empty());
}

TEST_F(PESParserTest, RepeatedContinuityCounterIsDroppedAndTheUnitGoesOn) {
  const auto pes = MakePes(400);
  const auto packets = Split(pes, 7);
  EXPECT_EQ(parser.AddPacket(packets[0].data()), 0);
  Packet repeat = packets[0];
  repeat[1] &= static_cast<uint8_t>(~0x40);  // same counter, no unit start
  EXPECT_EQ(parser.AddPacket(repeat.data()), 0);
  EXPECT_EQ(parser.GetCollected(), 184);
  EXPECT_EQ(parser.AddPacket(packets[1].data()), 0);
  EXPECT_EQ(parser.AddPacket(packets[2].data()), 1);
  ExpectUnit(pes);
}

TEST_F(PESParserTest, CounterWrapsFrom15To0) {
  const auto pes = MakePes(300);
  const auto packets = Split(pes, 15);
  EXPECT_EQ(packets[1][3] & 0x0F, 0);
  EXPECT_EQ(parser.AddPacket(packets[0].data()), 0);
  EXPECT_EQ(parser.AddPacket(packets[1].data()), 1);
  ExpectUnit(pes);
}

TEST_F(PESParserTest, ContinuityGapDiscardsThePartialUnit) {
  const auto packets = Split(MakePes(300), 15);
  Packet gap = packets[1];
  gap[3] = static_cast<uint8_t>((gap[3] & 0xF0) | 1);  // 15 followed by 1
  EXPECT_EQ(parser.AddPacket(packets[0].data()), 0);
  EXPECT_EQ(parser.AddPacket(gap.data()), 0);
  EXPECT_EQ(parser.GetState(), CTSPayloadParser::kStateWaitingForStart);
  EXPECT_EQ(parser.GetCollected(), 0);
  // The next unit start is picked up.
  const auto next = MakePes(100, 9);
  EXPECT_EQ(parser.AddPacket(Split(next, 4)[0].data()), 1);
  ExpectUnit(next);
}

TEST_F(PESParserTest, TransportErrorWhileCollectingDiscardsThePartialUnit) {
  const auto packets = Split(MakePes(300), 0);
  Packet error = packets[1];
  error[1] |= 0x80;
  EXPECT_EQ(parser.AddPacket(packets[0].data()), 0);
  EXPECT_EQ(parser.AddPacket(error.data()), 0);
  EXPECT_EQ(parser.GetState(), CTSPayloadParser::kStateWaitingForStart);
  EXPECT_EQ(parser.GetCollected(), 0);
}

TEST_F(PESParserTest, UnitStartWhileCollectingDropsBothUnits) {
  const auto first = Split(MakePes(300), 0);
  const auto second = MakePes(100, 2);  // would complete in one packet
  const auto third = MakePes(120, 3);
  EXPECT_EQ(parser.AddPacket(first[0].data()), 0);
  EXPECT_EQ(parser.AddPacket(Split(second, 1)[0].data()), 0);
  EXPECT_EQ(parser.GetState(), CTSPayloadParser::kStateWaitingForStart);
  EXPECT_EQ(parser.GetCollected(), 0);
  EXPECT_EQ(parser.AddPacket(Split(third, 2)[0].data()), 1);
  ExpectUnit(third);
}

TEST_F(PESParserTest, WaitingStateIgnoresPacketsThatCannotStartAUnit) {
  const auto pes = MakePes(100);
  const Packet start = Split(pes, 0)[0];
  Packet noStart = start;
  noStart[1] &= static_cast<uint8_t>(~0x40);
  Packet error = start;
  error[1] |= 0x80;
  const Packet adaptationOnly =
      MakePacket(kPid, 0, {}, {.pusi = true, .adaptationLength = 183, .payload = false});
  for (const Packet* p : std::initializer_list<const Packet*>{&noStart, &error, &adaptationOnly}) {
    EXPECT_EQ(parser.AddPacket(p->data()), 0);
    EXPECT_EQ(parser.GetState(), CTSPayloadParser::kStateWaitingForStart);
    EXPECT_EQ(parser.GetCollected(), 0);
  }
  EXPECT_EQ(parser.AddPacket(start.data()), 1);
  ExpectUnit(pes);
}

TEST_F(PESParserTest, ZeroPesLengthCountsAsSixBytes) {
  auto pes = MakePes(6);
  std::vector<uint8_t> payload = pes;
  payload.resize(184, 0xAB);  // video PES of unbounded length: the packet is full of payload
  EXPECT_EQ(parser.AddPacket(MakePacket(kPid, 0, payload, {.pusi = true}).data()), 1);
  EXPECT_EQ(parser.GetUnitLength(), 6);
  EXPECT_EQ(parser.GetCollected(), 184);
}

TEST_F(PESParserTest, PacketOfAnotherPidIsRefusedAndLogged) {
  const auto packets = Split(MakePes(300), 0);
  EXPECT_EQ(parser.AddPacket(packets[0].data()), 0);
  const Packet other = Split(MakePes(300), 1, 0x0456)[1];
  EXPECT_EQ(parser.AddPacket(other.data()), 0);
  const auto lines = DrainLog();
  EXPECT_TRUE(LogContains(
      lines, u"CTSPayloadParser::AddPacket. Error. Invalid packet Id (1110 instead of 291)"))
      << JoinLog(lines);
  EXPECT_EQ(parser.GetState(), CTSPayloadParser::kStateCollecting);
  EXPECT_EQ(parser.GetCollected(), 184);
  EXPECT_EQ(parser.AddPacket(packets[1].data()), 1);
}

TEST_F(PESParserTest, ResetReusesTheBuffer) {
  const auto pes = MakePes(100);
  EXPECT_EQ(parser.AddPacket(Split(pes, 0)[0].data()), 1);
  const uint8_t* buffer = parser.GetBuffer();
  parser.Reset();
  EXPECT_EQ(parser.Init(kPid), 1);
  EXPECT_EQ(parser.GetBuffer(), buffer);
  EXPECT_EQ(parser.GetState(), CTSPayloadParser::kStateWaitingForStart);
  const auto next = MakePes(150, 4);
  EXPECT_EQ(parser.AddPacket(Split(next, 1)[0].data()), 1);
  ExpectUnit(next);
}

TEST(PayloadParserBase, BaseClassHasNoBufferAndCollectsNothing) {
  CTSPayloadParser base;
  EXPECT_EQ(base.GetBufferSize(), 0);
  EXPECT_EQ(base.GetUnitLength(), 0);
  EXPECT_EQ(base.Init(kPid), 0);
  EXPECT_EQ(base.AddPacket(MakePacket(kPid, 0, {1, 2, 3}, {.pusi = true}).data()), 0);
  EXPECT_EQ(base.IsUnitComplete(), 0);
}

// A parser with a small buffer and a unit length read from its first two bytes, to reach the
// buffer limits of the shared AddPacket logic.
class SmallBufferParser : public CTSPayloadParser {
 public:
  explicit SmallBufferParser(int size) : size_(size) {}
  int GetUnitLength() override { return collected_ < 2 ? 0 : (buffer_[0] << 8 | buffer_[1]); }
  int GetBufferSize() override { return size_; }
  int GetDataOffset(const uint8_t* packet) override {
    return CTSProcessRoutines::GetPayloadOffset(packet);
  }

 private:
  int size_;
};

TEST(PayloadParserBuffer, FirstPacketLargerThanTheBufferIsRefused) {
  SmallBufferParser parser(100);
  ASSERT_EQ(parser.Init(kPid), 1);
  DrainLog();
  EXPECT_EQ(parser.AddPacket(MakePacket(kPid, 0, {0x01, 0x00}, {.pusi = true}).data()), 0);
  EXPECT_EQ(parser.GetState(), CTSPayloadParser::kStateWaitingForStart);
  const auto lines = DrainLog();
  ASSERT_EQ(lines.size(), 1u) << JoinLog(lines);
  EXPECT_EQ(lines[0],
            u"CTSPayloadParser::AddPacket(PID=291). Error. Section payload is bigger then "
            u"allocated buffer");
}

TEST(PayloadParserBuffer, UnitGrowingPastTheBufferRestarts) {
  SmallBufferParser parser(300);
  ASSERT_EQ(parser.Init(kPid), 1);
  DrainLog();
  EXPECT_EQ(parser.AddPacket(MakePacket(kPid, 0, {0x10, 0x00}, {.pusi = true}).data()), 0);
  EXPECT_EQ(parser.GetState(), CTSPayloadParser::kStateCollecting);
  EXPECT_EQ(parser.AddPacket(MakePacket(kPid, 1, {0xAA}).data()), 0);
  EXPECT_EQ(parser.GetState(), CTSPayloadParser::kStateWaitingForStart);
  EXPECT_EQ(parser.GetCollected(), 0);
  const auto lines = DrainLog();
  ASSERT_EQ(lines.size(), 1u) << JoinLog(lines);
  EXPECT_EQ(lines[0],
            u"CTSPayloadParser::AddPacket(PID=291). Error. Section payload is bigger then "
            u"allocated buffer. Restart parsing");
}

class SectionParserTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(parser.Init(0x12), 1); }
  CTSSectionPayloadParser parser;
};

// A section of `size` bytes (>= 3) with table_id 0x4E and a matching section_length.
std::vector<uint8_t> MakeSection(size_t size) {
  std::vector<uint8_t> s(size);
  s[0] = 0x4E;
  s[1] = static_cast<uint8_t>(0xF0 | ((size - 3) >> 8));
  s[2] = static_cast<uint8_t>(size - 3);
  for (size_t i = 3; i < size; ++i) s[i] = static_cast<uint8_t>(i ^ 0x5A);
  return s;
}

TEST_F(SectionParserTest, SectionAfterPointerFieldAcrossTwoPackets) {
  const auto section = MakeSection(250);
  // Pointer field 3: three bytes of a previous section's tail come first.
  std::vector<uint8_t> first(184, 0xEE);
  first[0] = 0x03;
  std::copy(section.begin(), section.begin() + 180, first.begin() + 4);
  std::vector<uint8_t> second(section.begin() + 180, section.end());
  EXPECT_EQ(parser.AddPacket(MakePacket(0x12, 9, first, {.pusi = true}).data()), 0);
  EXPECT_EQ(parser.GetCollected(), 180);
  EXPECT_EQ(parser.GetUnitLength(), 250);
  EXPECT_EQ(parser.AddPacket(MakePacket(0x12, 10, second).data()), 1);
  EXPECT_EQ(parser.GetUnitLength(), 250);
  EXPECT_TRUE(qmts_test::BytesEqual(section.data(), section.size(), parser.GetBuffer(), 250));
}

TEST_F(SectionParserTest, UnitLengthNeedsThreeBytes) {
  // A section header cut after two bytes by the packet end: the length is not yet known.
  std::vector<uint8_t> payload(184, 0xFF);
  payload[0] = 181;  // pointer field: the section starts at the last two payload bytes
  payload[182] = 0x4E;
  payload[183] = 0xF0;
  EXPECT_EQ(parser.AddPacket(MakePacket(0x12, 0, payload, {.pusi = true}).data()), 0);
  EXPECT_EQ(parser.GetCollected(), 2);
  EXPECT_EQ(parser.GetUnitLength(), 0);
  EXPECT_EQ(parser.IsUnitComplete(), 0);
  std::vector<uint8_t> rest = {0x05, 1, 2, 3, 4, 5};
  EXPECT_EQ(parser.AddPacket(MakePacket(0x12, 1, rest).data()), 1);
  EXPECT_EQ(parser.GetUnitLength(), 8);
}

TEST_F(SectionParserTest, AdaptationOnlyPacketWhileWaitingIsIgnoredWithWarning) {
  DrainLog();
  EXPECT_EQ(parser.AddPacket(
                MakePacket(0x12, 0, {}, {.pusi = true, .adaptationLength = 183, .payload = false})
                    .data()),
            0);
  EXPECT_EQ(parser.GetState(), CTSPayloadParser::kStateWaitingForStart);
  const auto lines = DrainLog();
  EXPECT_TRUE(LogContains(lines, u"CTSProcessRoutines::GetSectionDataOffset. Warning."))
      << JoinLog(lines);
}

}  // namespace
