#include "plugin/ts/ts_packetizer.h"

#include <gtest/gtest.h>

#include <vector>

#include "plugin/ts/ts_payload_parser.h"
#include "plugin/ts/ts_test_support.h"

namespace {

using qmts_test::BytesEqual;

class RecordingReceiver : public ITSPacketReceiver {
 public:
  void OnTSPacket(const uint8_t* packet) override {
    packets.emplace_back(packet, packet + kTSPacketSize);
  }
  std::vector<std::vector<uint8_t>> packets;
};

std::vector<uint8_t> Bytes(size_t size, uint8_t seed) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 13 + seed);
  return out;
}

std::vector<uint8_t> MakePes(size_t size) {
  auto pes = Bytes(size, 3);
  pes[0] = 0;
  pes[1] = 0;
  pes[2] = 1;
  pes[3] = 0xC0;
  pes[4] = static_cast<uint8_t>((size - 6) >> 8);
  pes[5] = static_cast<uint8_t>(size - 6);
  return pes;
}

// Payload bytes and their start index of a packet as the packetizers write them.
struct Parsed {
  bool pusi;
  uint16_t pid;
  int cc;
  int adaptationLength;  // -1: none
  int payloadStart;
  int payloadSize;
};

Parsed Parse(const std::vector<uint8_t>& p) {
  Parsed r{};
  EXPECT_EQ(p[0], 0x47);
  r.pusi = (p[1] & 0x40) != 0;
  r.pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
  r.cc = p[3] & 0x0F;
  const int afc = (p[3] >> 4) & 3;
  EXPECT_TRUE(afc == 1 || afc == 3) << "always carries payload, never scrambled";
  EXPECT_EQ(p[3] & 0xC0, 0);
  r.adaptationLength = afc == 3 ? p[4] : -1;
  r.payloadStart = afc == 3 ? 5 + p[4] : 4;
  r.payloadSize = kTSPacketSize - r.payloadStart;
  return r;
}

TEST(CTSPacketizerSection, PacketCountsAndFill) {
  const struct {
    size_t length;
    std::vector<int> chunks;
  } cases[] = {{1, {1}}, {183, {183}}, {184, {183, 1}}, {367, {183, 184}}, {368, {183, 184, 1}}};
  for (const auto& c : cases) {
    const auto section = Bytes(c.length, 1);
    RecordingReceiver out;
    uint8_t work[kTSPacketSize];
    uint16_t cc = 3;
    EXPECT_EQ(
        CTSPacketizer::PacketizeSection(section.data(), section.size(), cc, 0x0100, work, out),
        static_cast<int>(c.chunks.size()));
    ASSERT_EQ(out.packets.size(), c.chunks.size()) << c.length;
    size_t sent = 0;
    for (size_t i = 0; i < out.packets.size(); ++i) {
      const auto& p = out.packets[i];
      EXPECT_EQ(p[0], 0x47);
      EXPECT_EQ(p[1], i == 0 ? 0x41 : 0x01) << "unit start in the first packet only";
      EXPECT_EQ(p[2], 0x00);
      EXPECT_EQ(p[3], 0x10 | ((3 + i) & 0x0F));
      const size_t start = i == 0 ? 5 : 4;
      if (i == 0) {
        EXPECT_EQ(p[4], 0) << "pointer_field";
      }
      const size_t n = static_cast<size_t>(c.chunks[i]);
      EXPECT_TRUE(BytesEqual(section.data() + sent, n, p.data() + start, n)) << c.length;
      for (size_t k = start + n; k < kTSPacketSize; ++k) ASSERT_EQ(p[k], 0xFF) << k;
      sent += n;
    }
    EXPECT_EQ(cc, (3 + c.chunks.size()) & 0x0F);
  }
}

TEST(CTSPacketizerPES, StuffingLeavesAtLeastSixteenBytes) {
  const struct {
    const char* name;
    size_t length;
    int64_t pcr;
    std::vector<int> payloads;           // per packet
    std::vector<int> adaptationLengths;  // per packet, -1 none
  } cases[] = {
      {"one full packet", 184, -1, {184}, {-1}},
      {"final chunk of 170 is split 168 + 2", 184 + 170, -1, {184, 168, 2}, {-1, 15, 181}},
      {"final chunk of 168 fits", 184 + 168, -1, {184, 168}, {-1, 15}},
      {"final chunk of 169", 184 + 169, -1, {184, 168, 1}, {-1, 15, 182}},
      {"short PES", 100, -1, {100}, {83}},
      {"PCR, long PES", 400, 27000000, {176, 184, 40}, {7, -1, 143}},
      {"PCR, exactly one packet", 176, 27000000, {176}, {7}},
      {"PCR, short PES", 100, 27000000, {100}, {83}},
      {"PCR, final chunk 170 of 176 room", 170, 27000000, {160, 10}, {23, 173}},
  };
  for (const auto& c : cases) {
    const auto pes = MakePes(c.length);
    RecordingReceiver out;
    uint8_t work[kTSPacketSize];
    uint16_t cc = 0;
    CTSPacketizer::PacketizePES(pes.data(), pes.size(), cc, 0x0201, c.pcr, work, out);
    ASSERT_EQ(out.packets.size(), c.payloads.size()) << c.name;
    size_t sent = 0;
    for (size_t i = 0; i < out.packets.size(); ++i) {
      const Parsed p = Parse(out.packets[i]);
      EXPECT_EQ(p.pusi, i == 0) << c.name;
      EXPECT_EQ(p.pid, 0x0201);
      EXPECT_EQ(p.cc, static_cast<int>(i));
      EXPECT_EQ(p.adaptationLength, c.adaptationLengths[i]) << c.name << " packet " << i;
      EXPECT_EQ(p.payloadSize, c.payloads[i]) << c.name << " packet " << i;
      if (p.adaptationLength > 0) {
        const bool pcr = i == 0 && c.pcr >= 0;
        EXPECT_EQ(out.packets[i][5], pcr ? 0x10 : 0x00) << c.name;
        for (int k = pcr ? 12 : 6; k < p.payloadStart; ++k) {
          ASSERT_EQ(out.packets[i][k], 0xFF) << c.name << " stuffing byte " << k;
        }
      }
      const size_t n = static_cast<size_t>(p.payloadSize);
      EXPECT_TRUE(BytesEqual(pes.data() + sent, n, out.packets[i].data() + p.payloadStart, n))
          << c.name;
      sent += n;
    }
    EXPECT_EQ(sent, pes.size()) << c.name;
  }
}

int64_t DecodePcr(const uint8_t* f) {
  const int64_t base = (int64_t{f[0]} << 25) | (int64_t{f[1]} << 17) | (int64_t{f[2]} << 9) |
                       (int64_t{f[3]} << 1) | (f[4] >> 7);
  const int64_t ext = ((f[4] & 0x01) << 8) | f[5];
  return base * 300 + ext;
}

TEST(CTSPacketizerPES, PcrField) {
  const int64_t wrap = (int64_t{1} << 33) * 300;
  const struct {
    int64_t pcr;
    int64_t decoded;
  } cases[] = {{0, 0},
               {299, 299},
               {300, 300},
               {27000000LL * 3600 + 17, 27000000LL * 3600 + 17},
               {wrap - 1, wrap - 1},
               {wrap + 5, 5},
               {(int64_t{1} << 42) - 1, ((int64_t{1} << 42) - 1) % wrap}};
  for (const auto& c : cases) {
    uint8_t field[6];
    CTSPacketizer::EncodePCR(c.pcr, field);
    EXPECT_EQ(DecodePcr(field), c.decoded) << c.pcr;
    EXPECT_EQ(field[4] & 0x7E, 0) << "reserved bits are 0";

    const auto pes = MakePes(300);
    RecordingReceiver out;
    uint8_t work[kTSPacketSize];
    uint16_t cc = 0;
    CTSPacketizer::PacketizePES(pes.data(), pes.size(), cc, 0x0044, c.pcr, work, out);
    ASSERT_FALSE(out.packets.empty());
    const auto& first = out.packets[0];
    EXPECT_EQ(first[3] & 0x30, 0x30);
    EXPECT_EQ(first[4], 7);
    EXPECT_EQ(first[5], 0x10);
    EXPECT_EQ(DecodePcr(first.data() + 6), c.decoded);
    for (size_t i = 1; i < out.packets.size(); ++i) {
      EXPECT_TRUE((out.packets[i][3] & 0x20) == 0 || out.packets[i][5] == 0x00)
          << "only the first packet carries a PCR";
    }
  }
}

TEST(CTSPacketizerPES, ContinuityRunsOnAcrossUnits) {
  RecordingReceiver out;
  uint8_t work[kTSPacketSize];
  uint16_t cc = 14;
  const auto pes = MakePes(100);
  CTSPacketizer::PacketizePES(pes.data(), pes.size(), cc, 0x0044, -1, work, out);
  CTSPacketizer::PacketizePES(pes.data(), pes.size(), cc, 0x0044, -1, work, out);
  const auto section = Bytes(20, 0);
  CTSPacketizer::PacketizeSection(section.data(), section.size(), cc, 0x0044, work, out);
  ASSERT_EQ(out.packets.size(), 3u);
  EXPECT_EQ(out.packets[0][3] & 0x0F, 14);
  EXPECT_EQ(out.packets[1][3] & 0x0F, 15);
  EXPECT_EQ(out.packets[2][3] & 0x0F, 0);
  EXPECT_EQ(cc, 1);
}

TEST(CTSPacketizerPES, EmptyInputSendsNothing) {
  RecordingReceiver out;
  uint8_t work[kTSPacketSize];
  uint16_t cc = 0;
  EXPECT_EQ(CTSPacketizer::PacketizePES(nullptr, 10, cc, 1, -1, work, out), 0);
  EXPECT_EQ(CTSPacketizer::PacketizeSection(work, 0, cc, 1, work, out), 0);
  EXPECT_TRUE(out.packets.empty());
  EXPECT_EQ(cc, 0);
}

// What the packetizer cuts, the PES parser puts back together, for every length around the
// packet boundaries, with and without PCR.
TEST(CTSPacketizerPES, RoundTripThroughThePESParser) {
  for (size_t length : {6u,   7u,   100u, 159u, 160u, 161u, 167u, 168u, 169u,  175u,
                        176u, 177u, 183u, 184u, 185u, 352u, 353u, 368u, 1000u, 65541u}) {
    for (int64_t pcr : {int64_t{-1}, int64_t{123456789}}) {
      const auto pes = MakePes(length);
      RecordingReceiver out;
      uint8_t work[kTSPacketSize];
      uint16_t cc = 9;
      CTSPacketizer::PacketizePES(pes.data(), pes.size(), cc, 0x0100, pcr, work, out);
      CTSPESPayloadParser parser;
      ASSERT_EQ(parser.Init(0x0100), 1);
      int completed = 0;
      for (size_t i = 0; i < out.packets.size(); ++i) {
        completed += parser.AddPacket(out.packets[i].data());
        EXPECT_EQ(completed, i + 1 == out.packets.size() ? 1 : 0)
            << length << ": completes with its last packet";
      }
      ASSERT_EQ(parser.GetUnitLength(), static_cast<int>(length));
      EXPECT_TRUE(BytesEqual(pes.data(), length, parser.GetBuffer(), length))
          << length << " pcr " << pcr;
    }
  }
}

}  // namespace
