/*
 * Builds small program streams, transport streams and EIT sections byte by byte, pushes them
 * through a hub into the converter, and checks the packets that come out, down to their PIDs,
 * clocks, continuity counters and checksums. Input travels from the builders through the fixture's
 * Feed methods to the hub, which calls the converter; a recording output keeps what it sends, and
 * the readers cut that back into PES packets or sections per PID. Radio output appears only when a
 * test calls Tick, so a test feeds first, ticks, then reads. The log is shared by the whole
 * process, so it is drained before a test compares messages. The last test gives up this fixed
 * order and runs the real timer against feeding threads.
 */
#include "plugin/ts/bda_converter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/log_writer.h"
#include "plugin/ts/converter_test_support.h"
#include "plugin/ts/ts_process_routines.h"

namespace {

using qm::test::PcrOf;
using qm::test::PidOf;
using qm::test::RecordingOutput;

constexpr uint16_t kProgram = 0x0401;
constexpr uint16_t kPmtPid = 0x0100;
constexpr uint16_t kVideoPid = 0x0101;
constexpr uint16_t kAudioPid = 0x0102;
// The input's transport stream and network ids differ from each other and from the 520 that the
// default tuning gives for both on the output, so a value passed through by mistake shows up in a
// comparison.
constexpr uint16_t kInTsid = 0x0004;
constexpr uint16_t kInNid = 0x20FA;
constexpr int64_t kMs = 27000;  // 27 MHz ticks per millisecond

// Empties the process-wide log queue and returns the texts in order. Tests use it both to read
// messages and to throw away earlier ones; without the second use, a message left by one test
// would appear in the next test's comparison.
std::vector<std::u16string> DrainLog() {
  std::vector<std::u16string> lines;
  LogRecord record;
  while (CQMGELogWriter::GetInstance()->PopMessage(&record) == 1) lines.emplace_back(record.text);
  return lines;
}

// --- input builders ---------------------------------------------------------------------------

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

// MPEG-2 pack header (14 bytes, no stuffing) carrying scr (27 MHz units).
std::vector<uint8_t> PackHeader(int64_t scr) {
  // The SCR is split into a 90 kHz base and a 27 MHz remainder of 0 to 299. For 900 ms, 24,300,000
  // ticks give base 81,000 and remainder 0. One millisecond is 90 base units exactly, so the
  // remainder is 0 for every pack time these tests use.
  const uint64_t base = static_cast<uint64_t>(scr / 300);
  const uint64_t ext = static_cast<uint64_t>(scr % 300);
  return {0x00,
          0x00,
          0x01,
          0xBA,
          static_cast<uint8_t>(0x44 | ((base >> 27) & 0x38) | ((base >> 28) & 0x03)),
          static_cast<uint8_t>(base >> 20),
          static_cast<uint8_t>(((base >> 12) & 0xF8) | 0x04 | ((base >> 13) & 0x03)),
          static_cast<uint8_t>(base >> 5),
          static_cast<uint8_t>(((base << 3) & 0xF8) | 0x04 | ((ext >> 7) & 0x03)),
          static_cast<uint8_t>(((ext << 1) & 0xFE) | 0x01),
          0x01,
          0x89,
          0xC3,
          0xF8};
}

// Spreads the 33-bit PTS over five bytes as 3, 15 and 15 bits, each group closed by a marker bit
// of 1; the 0x2 in the first byte's upper half says that a PTS comes without a DTS. One second,
// 90000, becomes 21 00 05 BF 21 in hex. The caller must pass a value from 0 to 2^33 - 1.
void PutPts(uint8_t* p, int64_t pts90k) {
  const uint64_t v = static_cast<uint64_t>(pts90k);
  p[0] = static_cast<uint8_t>(0x21 | ((v >> 29) & 0x0E));
  p[1] = static_cast<uint8_t>(v >> 22);
  p[2] = static_cast<uint8_t>(((v >> 14) & 0xFE) | 0x01);
  p[3] = static_cast<uint8_t>(v >> 7);
  p[4] = static_cast<uint8_t>(((v << 1) & 0xFE) | 0x01);
}

// A PES packet of `total` bytes (>= 9 + header); PTS in 90 kHz units or -1; payload is a pattern.
std::vector<uint8_t> Pes(uint8_t streamId, size_t total, int64_t pts90k = -1) {
  std::vector<uint8_t> pes(total);
  pes[0] = 0;
  pes[1] = 0;
  pes[2] = 1;
  pes[3] = streamId;
  // PES_packet_length counts what follows the first six bytes: a 300-byte packet stores 294, which
  // is 0x01 0x26. The field has 16 bits, so total may not exceed 65,541.
  pes[4] = static_cast<uint8_t>((total - 6) >> 8);
  pes[5] = static_cast<uint8_t>((total - 6) & 0xFF);
  // Padding and private_stream_2 packets have no flags, header length or PTS after the length
  // field, so the time stamp argument is ignored for them and the rest is plain filler.
  if (streamId == 0xBE || streamId == 0xBF) {
    std::fill(pes.begin() + 6, pes.end(), 0xFF);
    return pes;
  }
  pes[6] = 0x80;
  pes[7] = pts90k >= 0 ? 0x80 : 0x00;
  // A PTS takes five header bytes, so the payload starts at 14 with one and at 9 without.
  pes[8] = pts90k >= 0 ? 5 : 0;
  size_t pos = 9;
  if (pts90k >= 0) {
    PutPts(&pes[9], pts90k);
    pos = 14;
  }
  // The pattern repeats only after 256 bytes and a full TS payload is 184, so payloads that are
  // swapped, dropped or sent twice change the bytes a test compares. Adding the stream id keeps
  // audio and video payloads different as well.
  for (size_t i = pos; i < total; ++i) pes[i] = static_cast<uint8_t>(i * 7 + streamId);
  return pes;
}

// TS packets carrying one PES on pid, continuity counters from cc.
std::vector<uint8_t> PesToTs(const std::vector<uint8_t>& pes, uint16_t pid, uint8_t& cc) {
  std::vector<uint8_t> out;
  size_t pos = 0;
  while (pos < pes.size()) {
    uint8_t p[188];
    std::memset(p, 0xFF, sizeof(p));
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((pos == 0 ? 0x40 : 0) | (pid >> 8));
    p[2] = static_cast<uint8_t>(pid & 0xFF);
    const size_t left = pes.size() - pos;
    size_t payloadStart = 4;
    // The last packet is filled from the front, because a PES must end exactly at the packet's
    // end. A 400-byte PES gives two full packets and a third with 32 bytes left: the adaptation
    // field length is 151 and the payload starts at 156. With 183 bytes left the length is 0 and
    // no flags byte exists, which is why p[5] is written only when the length is above 0.
    if (left < 184) {  // stuff with an adaptation field so the PES ends the packet
      p[3] = static_cast<uint8_t>(0x30 | (cc & 0x0F));
      p[4] = static_cast<uint8_t>(183 - left);
      if (p[4] > 0) p[5] = 0x00;
      payloadStart = 188 - left;
    } else {
      p[3] = static_cast<uint8_t>(0x10 | (cc & 0x0F));
    }
    const size_t n = 188 - payloadStart;
    std::memcpy(p + payloadStart, pes.data() + pos, n);
    pos += n;
    // The counter is the caller's and moves on by one per packet, modulo 16, so that successive
    // PES on one PID continue without a gap.
    cc = static_cast<uint8_t>((cc + 1) & 0x0F);
    out.insert(out.end(), p, p + 188);
  }
  return out;
}

// An EIT p/f section of `total` bytes for a service, with a valid CRC.
std::vector<uint8_t> EitSection(uint16_t sid, uint16_t tsid, uint16_t onid, size_t total = 40) {
  std::vector<uint8_t> s(total, 0x5A);
  s[0] = 0x4E;
  // section_length leaves out the first three bytes. A 300-byte section stores 297, or 0x129: its
  // upper bits go into the low half of s[1] and 0x29 into s[2].
  s[1] = static_cast<uint8_t>(0xF0 | ((total - 3) >> 8));
  s[2] = static_cast<uint8_t>((total - 3) & 0xFF);
  s[3] = static_cast<uint8_t>(sid >> 8);
  s[4] = static_cast<uint8_t>(sid & 0xFF);
  s[5] = 0xC1;
  s[6] = 0;
  s[7] = 1;
  s[8] = static_cast<uint8_t>(tsid >> 8);
  s[9] = static_cast<uint8_t>(tsid & 0xFF);
  s[10] = static_cast<uint8_t>(onid >> 8);
  s[11] = static_cast<uint8_t>(onid & 0xFF);
  s[12] = 0;
  s[13] = 0x4E;
  // The checksum covers every byte before it, so it has to be stored last; a field changed
  // afterwards makes the section a damaged one, which one of the EIT tests relies on.
  CTSProcessRoutines::StoreCRC32(s.data(), s.size());
  return s;
}

// --- output readers ---------------------------------------------------------------------------

size_t PayloadOffset(const uint8_t* p) {
  // Without an adaptation field the payload follows the four header bytes; with one, its length
  // byte and contents are skipped too. A packet holding nothing but an adaptation field has length
  // 183, so the result is 188, meaning no payload.
  if ((p[3] & 0x20) == 0) return 4;
  return 5 + p[4];
}

// One reassembled PES packet or section. The PCR is taken from the packet that starts the unit
// only, and firstPacket counts packets of all PIDs, which lets a test tell whether a table came
// before a given video PES.
struct Unit {
  std::vector<uint8_t> bytes;
  int64_t pcr = -1;
  size_t firstPacket = 0;
};

// Units (PES packets or sections) on one PID, cut at each unit start.
std::vector<Unit> UnitsOn(const std::vector<uint8_t>& ts, uint16_t pid, bool sections = false) {
  std::vector<Unit> units;
  for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
    const uint8_t* p = ts.data() + i;
    if (PidOf(p) != pid) continue;
    size_t off = PayloadOffset(p);
    // Only a packet with payload_unit_start set opens a unit. A PCR on any other packet of the PID
    // is not recorded here, so tests interested in PCR-only packets walk through the stream
    // themselves.
    if ((p[1] & 0x40) != 0) {
      units.push_back({{}, PcrOf(p), i / 188});
      // A section start is preceded by a pointer_field giving the number of bytes to skip, so the
      // section begins after that byte and the skipped ones.
      if (sections) off += 1 + p[off];
    }
    // Drops payload that comes before the first unit start, and packets that have no payload.
    if (units.empty() || off >= 188) continue;
    units.back().bytes.insert(units.back().bytes.end(), p + off, p + 188);
  }
  if (sections) {
    for (Unit& u : units) {
      // The last packet of a section is filled up after its end, so the unit is cut to 3 plus
      // section_length. This reads one section per unit; a second one packed behind it would be
      // cut off.
      if (u.bytes.size() >= 3) u.bytes.resize(3 + (((u.bytes[1] & 0x0F) << 8) | u.bytes[2]));
    }
  }
  return units;
}

std::vector<uint16_t> PidSequence(const std::vector<uint8_t>& ts) {
  std::vector<uint16_t> pids;
  for (size_t i = 0; i + 188 <= ts.size(); i += 188) pids.push_back(PidOf(ts.data() + i));
  return pids;
}

// --- fixture ----------------------------------------------------------------------------------

// The real hub with the subscription values recorded.
class RecordingHub : public CQMTSSourceControlBase {
 public:
  // Keeps the value of the latest subscription and passes the call on, so deliveries still run
  // through the hub's own code and only the value can be observed in addition.
  int32_t SetTSFilter(QMTSStreamCallback callback, void* context, uint32_t value) override {
    lastTSValue = value;
    return CQMTSSourceControlBase::SetTSFilter(callback, context, value);
  }
  uint32_t lastTSValue = 0;
};

class ConverterTest : public ::testing::Test {
 protected:
  // The log is emptied before Init, so messages from earlier tests don't count here. Init runs
  // once per test, while Start may run many times on the same converter.
  void SetUp() override {
    DrainLog();
    converter_.Init(&output_, &hub_);
  }
  // Runs even after a test has called Stop itself, so a second Stop in a row has to be harmless.
  void TearDown() override { converter_.Stop(); }

  void StartTelevision(uint8_t audioType = 3) {
    info_ = qm::test::MakeStreamInfo(kProgram, kPmtPid, kVideoPid, kAudioPid, audioType,
                                     u"Quill One", u"Marsh Media", kInTsid, kInNid);
    // A failing ASSERT leaves only this helper, not the test that called it. The log is drained
    // afterwards so that later comparisons see only messages caused by the data fed in.
    ASSERT_EQ(converter_.Start(info_, tuning_), 1);
    DrainLog();
  }
  void StartRadio() {
    info_ = qm::test::MakeStreamInfo(kProgram, kPmtPid, 0, kAudioPid, 3, u"Quill Radio",
                                     u"Marsh Media", kInTsid, kInNid);
    ASSERT_EQ(converter_.Start(info_, tuning_), 1);
    DrainLog();
  }
  void FeedPS(const std::vector<uint8_t>& ps) {
    // Tests look at the output as soon as this returns, so they count on the hub calling the
    // converter within the call. A buffer is expected to begin with a pack header and to hold that
    // one pack.
    hub_.CallAllProgramStreamFilters(ps.data(), static_cast<int32_t>(ps.size()));
  }
  void FeedTS(const std::vector<uint8_t>& ts) {
    hub_.CallAllStreamFilters(ts.data(), static_cast<int32_t>(ts.size()));
  }
  void FeedEIT(const std::vector<uint8_t>& section) {
    hub_.CallAllSectionFilters(section.data(), static_cast<int32_t>(section.size()));
  }

  RecordingHub hub_;
  RecordingOutput output_;
  // Declared after the hub and the output and therefore destroyed before them, so both still exist
  // while the converter's destructor runs.
  CQMTSBDAConverter converter_{false};  // ticks driven by the test
  StreamInfo info_{};
  TuningParams tuning_ = QMDefaultTuningParams();
};

// --- lifecycle --------------------------------------------------------------------------------

TEST_F(ConverterTest, StartSubscribesByModeAndStopRemovesEverything) {
  struct Case {
    bool radio;
    int32_t ps;
    uint32_t tsValue;
    uint16_t pcrPid;
  };
  // Radio has no video PID, so the PCR moves to the audio PID and no program stream subscription
  // is made. Both modes hold one transport stream subscription and differ there only in the value
  // passed with it.
  for (const Case& c : {Case{false, 1, 8, kVideoPid}, Case{true, 0, 40, kAudioPid}}) {
    SCOPED_TRACE(c.radio ? "radio" : "television");
    if (c.radio) {
      StartRadio();
    } else {
      StartTelevision();
    }
    EXPECT_EQ(hub_.GetPSFilterCount(), c.ps);
    EXPECT_EQ(hub_.GetTSFilterCount(), 1);
    EXPECT_EQ(hub_.lastTSValue, c.tsValue);
    EXPECT_EQ(hub_.GetSectionFilterCount(), 1);
    const StreamInfo& out = converter_.GetOutputStreamInfo();
    EXPECT_EQ(out.transportStreamId, 520);  // 52,000,000 Hz / 100,000
    EXPECT_EQ(out.networkId, 520);
    EXPECT_EQ(out.pcrPid, c.pcrPid);
    EXPECT_EQ(out.programNumber, kProgram);
    // Running both modes on one converter also shows that the first Stop leaves no subscription
    // behind that would raise the counts of the second Start.
    EXPECT_EQ(converter_.Stop(), 0);
    EXPECT_EQ(hub_.GetPSFilterCount(), 0);
    EXPECT_EQ(hub_.GetTSFilterCount(), 0);
    EXPECT_EQ(hub_.GetSectionFilterCount(), 0);
    EXPECT_TRUE(DrainLog().empty());
  }
}

TEST_F(ConverterTest, VersionsAdvancePerStartAndWrapAfter32) {
  // Init sets 1; the first Start sends version 2; the 32nd Start wraps the counter to 1.
  for (int start = 1; start <= 33; ++start) {
    StartTelevision();
    output_.Clear();
    std::vector<uint8_t> ps = PackHeader(0);
    Append(ps, Pes(0xE0, 300, 0));
    FeedPS(ps);
    const auto pat = UnitsOn(output_.stream(), 0x0000, true);
    ASSERT_EQ(pat.size(), 1u);
    // The counter runs from 1 to 32, but version_number has five bits, so 32 appears as 0. Start
    // 30 sends 31, start 31 sends 0, start 32 sends 1 and start 33 sends 2.
    const int counter = start + 1 > 32 ? start + 1 - 32 : start + 1;
    EXPECT_EQ((pat[0].bytes[5] >> 1) & 0x1F, counter % 32) << "start " << start;
    converter_.Stop();
  }
}

// --- television -------------------------------------------------------------------------------

TEST_F(ConverterTest, TelevisionSendsTablesThenPesWithPcrAndKeepsBytes) {
  StartTelevision();
  const int64_t scr = 900 * kMs;
  // Dividing the SCR by 300 turns 27 MHz ticks into the 90 kHz units of a PTS: 24,300,000 becomes
  // 81,000.
  const auto video = Pes(0xE0, 2000, scr / 300);
  const auto audio = Pes(0xC0, 500, scr / 300);
  std::vector<uint8_t> ps = PackHeader(scr);
  Append(ps, video);
  Append(ps, audio);
  FeedPS(ps);
  EXPECT_TRUE(DrainLog().empty());

  const auto ts = output_.stream();
  const auto pids = PidSequence(ts);
  ASSERT_GE(pids.size(), 4u);
  EXPECT_EQ((std::vector<uint16_t>(pids.begin(), pids.begin() + 4)),
            (std::vector<uint16_t>{0x0000, 0x0010, 0x0011, kPmtPid}));
  const auto v = UnitsOn(ts, kVideoPid);
  const auto a = UnitsOn(ts, kAudioPid);
  ASSERT_EQ(v.size(), 1u);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(v[0].bytes, video);
  EXPECT_EQ(v[0].pcr, scr);
  EXPECT_EQ(a[0].bytes, audio);
  EXPECT_EQ(a[0].pcr, -1) << "audio is not the PCR PID in television mode";
  // The count equals the stream size because this pack holds no padding; padding would add its
  // bytes to the count through a stuffing request.
  EXPECT_EQ(converter_.GetOutputByteCount(), static_cast<int64_t>(ts.size()));

  const auto pmt = UnitsOn(ts, kPmtPid, true);
  ASSERT_EQ(pmt.size(), 1u);
  // Running the CRC over a whole section, its own four checksum bytes included, gives 0 when the
  // section is intact.
  EXPECT_EQ(CTSProcessRoutines::CalculateCRC32(pmt[0].bytes.data(), pmt[0].bytes.size()), 0u);
}

TEST_F(ConverterTest, PcrEvery40msAndTablesEvery200msOfPackTime) {
  StartTelevision();
  // Packs 40 ms apart, one video PES each: PCR on each, tables at 0, 200, 400 ms.
  std::vector<int64_t> pcrTimes;
  // The step equals the 40 ms PCR interval, so this fixes the limit as inclusive: a PCR is due at
  // exactly 40 ms, not only after it. The same holds for the tables at 200 ms, which come with
  // every fifth pack.
  for (int i = 0; i < 16; ++i) {
    std::vector<uint8_t> ps = PackHeader(i * 40 * kMs);
    Append(ps, Pes(0xE0, 400, i * 40 * 90));
    FeedPS(ps);
  }
  const auto ts = output_.stream();
  std::vector<int64_t> pcrs;
  for (const Unit& u : UnitsOn(ts, kVideoPid)) {
    if (u.pcr >= 0) pcrs.push_back(u.pcr / kMs);
  }
  std::vector<int64_t> every40;
  for (int i = 0; i < 16; ++i) every40.push_back(i * 40);
  EXPECT_EQ(pcrs, every40);
  // Each PAT precedes the video PES of the pack that triggered it.
  std::vector<int64_t> tableTimes;
  const auto video = UnitsOn(ts, kVideoPid);
  for (const Unit& pat : UnitsOn(ts, 0x0000, true)) {
    for (size_t k = 0; k < video.size(); ++k) {
      // The first video PES behind a PAT belongs to the pack that caused the tables. Each pack
      // holds one video PES, so the k-th unit stands for k times 40 ms.
      if (video[k].firstPacket > pat.firstPacket) {
        tableTimes.push_back(static_cast<int64_t>(k) * 40);
        break;
      }
    }
  }
  EXPECT_EQ(tableTimes, (std::vector<int64_t>{0, 200, 400, 600}));
}

TEST_F(ConverterTest, PaddingAndPrivateStream2BecomeStuffingCredit) {
  StartTelevision();
  std::vector<uint8_t> ps = PackHeader(0);
  Append(ps, Pes(0xBE, 2000));
  Append(ps, Pes(0xBF, 100));
  FeedPS(ps);
  const auto calls = output_.calls();
  // Two calls in all means that padding does not bring out the tables, though none have been sent
  // yet; they wait for a PES that is forwarded.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].stuffing);
  // The request counts whole packets only: 2000 bytes are 10 packets with 120 bytes over, and 100
  // bytes are 0 packets but still make a call. The byte counter takes the full PES lengths, 2000 +
  // 100, with nothing rounded off.
  EXPECT_EQ(calls[0].count, 10);  // 2000 / 188
  EXPECT_TRUE(calls[1].stuffing);
  EXPECT_EQ(calls[1].count, 0);
  EXPECT_EQ(converter_.GetOutputByteCount(), 2100);
}

TEST_F(ConverterTest, PrivateStream1Ac3HeaderSwallowsTheSubStreamHeader) {
  StartTelevision(6);
  auto ac3 = Pes(0xBD, 300, 1000);
  ASSERT_EQ(ac3[8], 5);
  std::vector<uint8_t> ps = PackHeader(0);
  Append(ps, ac3);
  FeedPS(ps);
  const auto a = UnitsOn(output_.stream(), kAudioPid);
  ASSERT_EQ(a.size(), 1u);
  // Raising the header length from 5 to 9 makes the payload start at byte 18 instead of 14, so a
  // decoder skips the four sub-stream bytes as header stuffing. No byte is moved or removed, which
  // is why PES_packet_length can stay as it is.
  EXPECT_EQ(a[0].bytes[8], 9);
  auto expected = ac3;
  expected[8] = 9;
  EXPECT_EQ(a[0].bytes, expected) << "only the header length changes";
  const auto pmt = UnitsOn(output_.stream(), kPmtPid, true);
  ASSERT_EQ(pmt.size(), 1u);
  // Audio entry of a television PMT: stream_type 6, ES_info_length 3, AC-3 descriptor.
  const std::vector<uint8_t> audioEntry = {0x06, 0x01, 0x02, 0x00, 0x03, 0x6A, 0x01, 0x00};
  // Offset 17 is the 12 bytes of the PMT up to an empty program info loop, plus a 5-byte video
  // entry without descriptors.
  EXPECT_TRUE(std::equal(audioEntry.begin(), audioEntry.end(), pmt[0].bytes.begin() + 17));

  // MPEG audio (0xC0) keeps its header even with stream type 6.
  output_.Clear();
  auto mpeg = Pes(0xC0, 300, 1000);
  ps = PackHeader(0);
  Append(ps, mpeg);
  FeedPS(ps);
  const auto m = UnitsOn(output_.stream(), kAudioPid);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].bytes, mpeg);
}

TEST_F(ConverterTest, MalformedProgramStreamIsLoggedAndDropped) {
  StartTelevision();
  struct Case {
    const char* name;
    std::vector<uint8_t> ps;
    std::vector<std::u16string> log;
    size_t videoUnits;
  };
  // The first PES is whole and must still come out; the second announces 600 bytes, of which 200
  // are in the buffer, so it is dropped with one message.
  auto truncated = PackHeader(0);
  Append(truncated, Pes(0xE0, 300, 0));
  auto tail = Pes(0xE0, 600, 0);
  Append(truncated, std::vector<uint8_t>(tail.begin(), tail.begin() + 200));

  // Once a start code is wrong, the length behind it can't be used to find the next packet, so the
  // rest of the buffer is given up. That is why one video unit is expected, although an intact PES
  // follows the bad bytes.
  auto badStart = PackHeader(0);
  Append(badStart, Pes(0xE0, 300, 0));
  Append(badStart, {0x00, 0x00, 0x02, 0xE0, 0x00, 0x10});
  Append(badStart, Pes(0xE0, 300, 0));

  auto unknown = PackHeader(0);
  Append(unknown, Pes(0xB3, 50));

  // Two bytes are too few even for a start code, so they count as an incomplete packet and not as
  // a bad start code.
  auto shortTail = PackHeader(0);
  Append(shortTail, {0x00, 0x00});

  const std::u16string whole =
      u"CQMTSBDAConverter::ProcessPS. Error. Pack does not contain whole sub-packs";
  const Case cases[] = {
      {"PES cut at the buffer end", truncated, {whole}, 1},
      {"bad start code",
       badStart,
       {u"CQMTSBDAConverter::ProcessPS. Error. Sub-pack does not start with a valid start code"},
       1},
      {"unknown stream id",
       unknown,
       {u"CQMTSBDAConverter::ProcessPESPacket. Error. Unable to determine stream type for stream "
        u"id 179"},
       0},
      {"two stray bytes", shortTail, {whole}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    output_.Clear();
    FeedPS(c.ps);
    EXPECT_EQ(DrainLog(), c.log);
    EXPECT_EQ(UnitsOn(output_.stream(), kVideoPid).size(), c.videoUnits);
  }
}

TEST_F(ConverterTest, AudioWithoutAudioPidIsRefused) {
  info_ = qm::test::MakeStreamInfo(kProgram, kPmtPid, kVideoPid, 0, 3, u"A", u"B");
  converter_.Start(info_, tuning_);
  DrainLog();
  std::vector<uint8_t> ps = PackHeader(0);
  Append(ps, Pes(0xC0, 100, 0));
  FeedPS(ps);
  EXPECT_EQ(DrainLog(), std::vector<std::u16string>{u"CQMTSBDAConverter::ProcessPESPacket. Error. "
                                                    u"Unable to determine stream type for stream "
                                                    u"id 192"});
  // PID 0 is also the PAT's PID, so this shows two things: the audio was not sent on PID 0, and
  // the refused PES did not bring out the tables.
  EXPECT_TRUE(UnitsOn(output_.stream(), 0).empty());
}

// Video PES evenly spaced up to 100 ms apart, or unevenly up to 60 ms apart: PCRs are never
// more than 100 ms apart and never closer than 40 ms.
TEST_F(ConverterTest, PcrIntervalsStayWithin40To100ms) {
  // With 30 Hz frames the PES at 33 ms is too early, so the PCRs fall on 0, 67, 133 and 200 ms.
  // The uneven row gives 0, 70, 130, 215 and 310 ms, where the widest step is 95 ms.
  struct Case {
    const char* what;
    std::vector<int64_t> packMs;
  } cases[] = {
      {"25 Hz frames", {0, 40, 80, 120, 160, 200, 240}},
      {"50 Hz fields", {0, 20, 40, 60, 80, 100, 120, 140}},
      {"30 Hz frames", {0, 33, 67, 100, 133, 167, 200}},
      {"a PES every 100 ms", {0, 100, 200, 300, 400}},
      {"a PES every 90 ms", {0, 90, 180, 270, 360}},
      {"uneven", {0, 35, 70, 130, 160, 215, 250, 310}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    output_.Clear();
    // Pack times begin at 0 again in each case, so the converter has to be restarted; otherwise it
    // would measure them against the last PCR of the case before.
    converter_.Stop();
    StartTelevision();
    for (int64_t ms : c.packMs) {
      std::vector<uint8_t> ps = PackHeader(ms * kMs);
      Append(ps, Pes(0xE0, 400, ms * 90));
      FeedPS(ps);
    }
    std::vector<int64_t> pcrs;
    for (const Unit& u : UnitsOn(output_.stream(), kVideoPid)) {
      if (u.pcr >= 0) pcrs.push_back(u.pcr);
    }
    ASSERT_GE(pcrs.size(), 2u);
    for (size_t i = 1; i < pcrs.size(); ++i) {
      EXPECT_LE(pcrs[i] - pcrs[i - 1], 100 * kMs);
      EXPECT_GE(pcrs[i] - pcrs[i - 1], 40 * kMs);
    }
  }
}

// Video PES further apart than 100 ms (an input with 120 ms between them), with packs of audio
// or padding between, or packs bunched before a silence: when a PCR is due and a pack holds no
// video, the PCR goes out on an adaptation-field-only packet of the video PID with that pack's
// SCR, and before a pack more than 100 ms after the last PCR, one goes out between the packs (the
// first PCR still rides on the first video PES). No interval exceeds 100 ms; the PCR-only packets
// repeat the video PID's last continuity counter, which the PES packets continue without a gap.
TEST_F(ConverterTest, PacksWithoutVideoCarryADuePcrOnAPacketOfItsOwn) {
  struct Case {
    const char* what;
    std::vector<std::pair<int64_t, uint8_t>> packs;  // pack time (ms), stream id of its PES
  } cases[] = {
      {"video every 120 ms, audio every 24 ms", {}},
      {"video every 120 ms, padding packs every 30 ms", {}},
      {"video stops after its first PES, audio goes on", {}},
      {"packs bunched in 30 ms, then 90 ms of silence", {}},
  };
  // Every fifth pack holds video. Starting from the PCR at 0, the next due packs are at 48 and 96
  // ms, both audio, and the video at 120 ms comes only 24 ms after the last PCR and carries none.
  for (int64_t ms = 0; ms <= 600; ms += 24)
    cases[0].packs.push_back({ms, static_cast<uint8_t>(ms % 120 == 0 ? 0xE0 : 0xC0)});
  for (int64_t ms = 0; ms <= 600; ms += 30)
    cases[1].packs.push_back({ms, static_cast<uint8_t>(ms % 120 == 0 ? 0xE0 : 0xBE)});
  for (int64_t ms = 0; ms <= 600; ms += 24)
    cases[2].packs.push_back({ms, static_cast<uint8_t>(ms == 0 ? 0xE0 : 0xC0)});
  // Four packs at 0, 10, 20 and 30 ms, then none until 120 ms. None of the first four is 40 ms
  // past the PCR at 0, so the PCR that closes the gap can only be sent when the pack at 120 ms
  // arrives.
  for (int64_t ms = 0; ms <= 600; ms += 120)
    for (int64_t k = 0; k < 4; ++k)
      cases[3].packs.push_back({ms + 10 * k, static_cast<uint8_t>(k == 0 ? 0xE0 : 0xC0)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    output_.Clear();
    converter_.Stop();
    StartTelevision();
    for (const auto& [ms, streamId] : c.packs) {
      std::vector<uint8_t> ps = PackHeader(ms * kMs);
      Append(ps, Pes(streamId, 600, ms * 90));
      FeedPS(ps);
    }
    const auto ts = output_.stream();
    std::vector<int64_t> pcrs;
    int pcrOnly = 0;
    int lastCc = -1;
    for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
      const uint8_t* p = ts.data() + i;
      if (PidOf(p) != kVideoPid) continue;
      const int cc = p[3] & 0x0F;
      const bool payload = (p[3] & 0x10) != 0;
      if (PcrOf(p) >= 0) pcrs.push_back(PcrOf(p));
      // The continuity counter counts packets with payload only, so a PCR-only packet must repeat
      // the last value. Leaving lastCc untouched here makes the next payload packet prove that the
      // counter was not advanced.
      if (!payload) {
        ++pcrOnly;
        EXPECT_EQ(p[3] & 0x30, 0x20) << "adaptation field only";
        ASSERT_GE(PcrOf(p), 0) << "packet " << i / 188;
        ASSERT_GE(lastCc, 0) << "a PCR of its own before the first video PES";
        EXPECT_EQ(cc, lastCc) << "packet " << i / 188;
        continue;
      }
      if (lastCc >= 0) {
        EXPECT_EQ(cc, (lastCc + 1) & 0x0F) << "packet " << i / 188;
      }
      lastCc = cc;
    }
    EXPECT_GT(pcrOnly, 0);
    ASSERT_GE(pcrs.size(), 2u);
    EXPECT_EQ(pcrs.front(), 0);
    for (size_t i = 1; i < pcrs.size(); ++i) {
      EXPECT_LE(pcrs[i] - pcrs[i - 1], 100 * kMs) << "PCR " << i;
      EXPECT_GE(pcrs[i] - pcrs[i - 1], 40 * kMs) << "PCR " << i;
    }
    // In the first case the last PCR falls at 576 ms, 24 ms before the last pack. A converter that
    // stopped sending PCRs once the video ended would fail here, though its earlier intervals were
    // all in range.
    EXPECT_GE(pcrs.back(), 550 * kMs) << "PCRs go on while packs arrive";
  }
}

// --- EIT --------------------------------------------------------------------------------------

TEST_F(ConverterTest, EitOfTheServiceIsRestampedOthersDropped) {
  StartTelevision();
  FeedEIT(EitSection(kProgram, kInTsid, kInNid));
  EXPECT_TRUE(output_.stream().empty()) << "no EIT before the first tables";

  std::vector<uint8_t> ps = PackHeader(0);
  Append(ps, Pes(0xE0, 200, 0));
  FeedPS(ps);
  output_.Clear();
  // With 300 bytes the section needs two packets, 183 bytes after the pointer_field and then 117,
  // so the match also covers splitting. Each of the next three sections differs from the service
  // in one id only, which shows that all three ids are compared.
  FeedEIT(EitSection(kProgram, kInTsid, kInNid, 300));
  FeedEIT(EitSection(kProgram + 1, kInTsid, kInNid));
  FeedEIT(EitSection(kProgram, kInTsid + 1, kInNid));
  FeedEIT(EitSection(kProgram, kInTsid, kInNid + 1));
  FeedEIT(std::vector<uint8_t>(10, 0x4E));  // too short to be an EIT

  const auto eit = UnitsOn(output_.stream(), 0x0012, true);
  ASSERT_EQ(eit.size(), 1u);
  const auto& s = eit[0].bytes;
  ASSERT_EQ(s.size(), 300u);
  EXPECT_EQ((s[3] << 8) | s[4], kProgram);
  EXPECT_EQ((s[8] << 8) | s[9], 520);
  EXPECT_EQ((s[10] << 8) | s[11], 520);
  EXPECT_EQ(CTSProcessRoutines::CalculateCRC32(s.data(), s.size()), 0u);
  // Building the expected section with the output ids also recomputes its checksum, so equality
  // means that only the two ids and the CRC were changed.
  auto expected = EitSection(kProgram, 520, 520, 300);
  EXPECT_EQ(s, expected);
}

// A damaged section is dropped before re-stamping, which would give it a valid CRC.
TEST_F(ConverterTest, DamagedEitSectionsAreDroppedNotRestamped) {
  struct Case {
    const char* what;
    // Applied to a section that already has its checksum. The first two rows break the CRC with
    // the length left right; the other three make the delivered size disagree with section_length,
    // which is 97 for the 100 bytes built below.
    std::function<void(std::vector<uint8_t>&)> damage;
  } cases[] = {
      {"a flipped byte in the body", [](std::vector<uint8_t>& s) { s[20] ^= 0x01; }},
      {"a flipped CRC byte", [](std::vector<uint8_t>& s) { s.back() ^= 0x80; }},
      {"delivered longer than section_length",
       [](std::vector<uint8_t>& s) {
         s.insert(s.end(), {0xFF, 0xFF, 0xFF, 0xFF});
       }},
      {"delivered shorter than section_length", [](std::vector<uint8_t>& s) { s.resize(60); }},
      {"section_length one too large", [](std::vector<uint8_t>& s) { s[2] += 1; }},
  };
  StartTelevision();
  std::vector<uint8_t> ps = PackHeader(0);
  Append(ps, Pes(0xE0, 200, 0));
  FeedPS(ps);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    output_.Clear();
    std::vector<uint8_t> section = EitSection(kProgram, kInTsid, kInNid, 100);
    c.damage(section);
    FeedEIT(section);
    EXPECT_TRUE(UnitsOn(output_.stream(), 0x0012, true).empty());
  }
  // The intact section still passes.
  output_.Clear();
  FeedEIT(EitSection(kProgram, kInTsid, kInNid, 100));
  EXPECT_EQ(UnitsOn(output_.stream(), 0x0012, true).size(), 1u);
}

// --- radio ------------------------------------------------------------------------------------

class RadioTest : public ConverterTest {
 protected:
  // Feeds PES packets with the given PTS (90 kHz) and sizes on the audio PID.
  void FeedAudio(std::initializer_list<int64_t> pts, size_t size = 400) {
    // At the default size a PES takes three TS packets. The counter lives in the fixture and
    // continues across calls and restarts, so the input has no gap on the audio PID.
    for (int64_t t : pts) FeedTS(PesToTs(Pes(0xC0, size, t), kAudioPid, cc_));
  }
  uint8_t cc_ = 0;
};

TEST_F(RadioTest, NothingAtAllBeforeTheFirstTimeStamp) {
  StartRadio();
  FeedTS(PesToTs(Pes(0xC0, 400), kAudioPid, cc_));  // no PTS
  converter_.Tick();
  converter_.Tick();
  EXPECT_TRUE(output_.calls().empty());
  EXPECT_EQ(converter_.GetTickCounter(), 0);
}

TEST_F(RadioTest, FirstPesOfATickCarriesTheRunningClockAsPcr) {
  StartRadio();
  const int64_t t0 = 10 * 90000;
  FeedAudio({t0, t0 + 2160, t0 + 4320});  // each PES completes with its last packet
  converter_.Tick();
  auto ts = output_.stream();
  auto pids = PidSequence(ts);
  ASSERT_GE(pids.size(), 4u);
  EXPECT_EQ((std::vector<uint16_t>(pids.begin(), pids.begin() + 4)),
            (std::vector<uint16_t>{0x0000, 0x0010, 0x0011, kPmtPid}));
  auto units = UnitsOn(ts, kAudioPid);
  ASSERT_EQ(units.size(), 3u);
  // The clock starts half a second behind the first PTS: 900,000 * 300 is 270,000,000, less
  // 13,500,000 ticks gives 256,500,000. Later ticks add 100 ms to this value and don't read it
  // from the PES they send, whose PTS steps here are 24 ms.
  const int64_t base = t0 * 300 - 13'500'000;
  EXPECT_EQ(units[0].pcr, base);
  EXPECT_EQ(units[1].pcr, -1);
  EXPECT_EQ(units[2].pcr, -1);
  EXPECT_EQ(units[0].bytes, Pes(0xC0, 400, t0));

  // Next tick: the clock advanced 100 ms; no tables yet (200 ms rule).
  output_.Clear();
  FeedAudio({t0 + 6480});
  converter_.Tick();
  ts = output_.stream();
  units = UnitsOn(ts, kAudioPid);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].pcr, base + 100 * kMs);
  EXPECT_TRUE(UnitsOn(ts, 0x0000).empty());

  // Third tick: 200 ms since the tables, so they come again before the PES.
  output_.Clear();
  FeedAudio({t0 + 8640});
  converter_.Tick();
  ts = output_.stream();
  EXPECT_EQ(PidSequence(ts).front(), 0x0000);
  EXPECT_EQ(UnitsOn(ts, kAudioPid).at(0).pcr, base + 200 * kMs);

  // A tick with an empty queue sends its PCR on a packet of its own (adaptation field only, the
  // audio PID's continuity counter repeated), then stuffing.
  uint8_t lastCc = 0xFF;
  // Finds the counter of the last audio packet of the third tick. The start value 0xFF can't occur
  // in four bits, so the comparison further down fails if there was no audio packet.
  for (size_t off = 0; off + 188 <= ts.size(); off += 188) {
    if ((((ts[off + 1] & 0x1F) << 8) | ts[off + 2]) == kAudioPid) lastCc = ts[off + 3] & 0x0F;
  }
  output_.Clear();
  converter_.Tick();
  const auto calls = output_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].stuffing);
  EXPECT_TRUE(calls[1].stuffing);
  ts = output_.stream();
  ASSERT_GE(ts.size(), 188u);
  EXPECT_EQ(((ts[1] & 0x1F) << 8) | ts[2], kAudioPid);
  EXPECT_EQ(ts[3] & 0x30, 0x20) << "adaptation field only";
  EXPECT_EQ(ts[3] & 0x0F, lastCc);
  EXPECT_EQ(ts[4], 183);
  // Only the PCR flag is set; a tick that merely has no PES must not announce a discontinuity.
  EXPECT_EQ(ts[5], 0x10);
  EXPECT_EQ(PcrOf(ts.data()), base + 300 * kMs);
}

TEST_F(RadioTest, StuffingMakesUpTheFloorInWholePackets) {
  StartRadio();
  FeedAudio({90000, 92160});  // base clock set, one PES queued
  converter_.Tick();          // tables + PES
  // From here, the bytes sent per tick come from EIT sections of one packet each, and from the
  // packet that carries the PCR of a tick without PES.
  struct Case {
    int packets;        // sent before the tick
    int expectedCount;  // -1: no stuffing request
    int64_t credited;   // PCR packet and stuffing
  };
  // 13,107 = 69 * 188 + 135: a tick needs 70 packets to reach the floor.
  const Case cases[] = {
      {0, 69, 70 * 188}, {68, 1, 2 * 188}, {63, 6, 7 * 188}, {69, -1, 188}, {100, -1, 188}};
  // No PES is fed in this loop, so no tables are sent even though their 200 ms pass, and the PCR
  // packet is the tick's only packet besides stuffing. With 63 sections sent before, 63 + 1 + 6
  // makes 70; with 69 the PCR packet alone completes the floor.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packets);
    for (int i = 0; i < c.packets; ++i) FeedEIT(EitSection(kProgram, kInTsid, kInNid, 100));
    output_.Clear();
    // Read after the sections were fed, so the difference covers the tick itself, while the floor
    // also counts what was sent since the previous tick.
    const int64_t before = converter_.GetOutputByteCount();
    converter_.Tick();
    const auto calls = output_.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_FALSE(calls[0].stuffing) << "the PCR packet";
    if (c.expectedCount < 0) {
      EXPECT_EQ(calls.size(), 1u);
    } else {
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_TRUE(calls[1].stuffing);
      EXPECT_EQ(calls[1].count, c.expectedCount);
    }
    EXPECT_EQ(converter_.GetOutputByteCount() - before, c.credited);
  }
}

TEST_F(RadioTest, ClockResyncsOnTheSixthConsecutiveDrift) {
  StartRadio();
  const int64_t t0 = 20 * 90000;
  FeedAudio({t0});
  converter_.Tick();  // running clock = base
  // Ten seconds ahead of the running clock, far more than the spacing of normal audio.
  const int64_t jump = t0 + 10 * 90000;
  // Five drifting starts, one normal start (resets the count), five more: no resync.
  FeedAudio({jump, jump, jump, jump, jump, t0, jump, jump, jump, jump, jump});
  EXPECT_TRUE(DrainLog().empty());
  FeedAudio({jump});  // sixth in a row
  EXPECT_EQ(DrainLog(),
            std::vector<std::u16string>{
                u"CQMTSBDAConverter::ProcessTS. Warning. Resync-ing after clock drift, 270"});
  // After the restart the tick count is 0, so the next tick sends the new base itself with no 100
  // ms steps added: 2,700,000 * 300 less 13,500,000 is 796,500,000.
  EXPECT_EQ(converter_.GetTickCounter(), 0);
  FeedAudio({jump + 2160});
  output_.Clear();
  converter_.Tick();
  const auto units = UnitsOn(output_.stream(), kAudioPid);
  ASSERT_FALSE(units.empty());
  EXPECT_EQ(units[0].pcr, jump * 300 - 13'500'000) << "the clock restarts at the latest PES";
}

// Whether the first packet of a unit carries the discontinuity_indicator.
bool MarkedDiscontinuous(const std::vector<uint8_t>& ts, const Unit& unit) {
  const uint8_t* p = ts.data() + unit.firstPacket * 188;
  // A zero-length adaptation field has no flags byte, so the length is tested before the flag is
  // read; otherwise a payload byte would be taken for flags.
  return (p[3] & 0x20) != 0 && p[4] > 0 && (p[5] & 0x80) != 0;
}

TEST_F(RadioTest, FirstPcrAfterAClockRestartIsMarkedDiscontinuous) {
  StartRadio();
  const int64_t t0 = 20 * 90000;
  FeedAudio({t0});
  converter_.Tick();
  auto units = UnitsOn(output_.stream(), kAudioPid);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_FALSE(MarkedDiscontinuous(output_.stream(), units[0])) << "the first PCR of a stream";
  const int64_t jump = t0 + 10 * 90000;
  FeedAudio({jump, jump, jump, jump, jump, jump});  // the clock restarts at the sixth
  DrainLog();
  // The mark belongs to one PCR only. The PES fed at the end of the first round, 100 ms after the
  // jump, gives the second tick one to send, whose PCR must be unmarked again.
  for (bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "first tick after the restart" : "the tick after");
    output_.Clear();
    converter_.Tick();
    const auto ts = output_.stream();
    units = UnitsOn(ts, kAudioPid);
    ASSERT_FALSE(units.empty());
    ASSERT_GE(units[0].pcr, 0);
    EXPECT_EQ(MarkedDiscontinuous(ts, units[0]), marked);
    for (size_t i = 1; i < units.size(); ++i) EXPECT_FALSE(MarkedDiscontinuous(ts, units[i]));
    FeedAudio({jump + 9000});
  }
}

// The PTS wraps at 2^33 (every 26.5 hours): the clock follows it modulo the PCR's range, so
// every tick keeps its PCR, 100 ms after the last one, and no drift is seen.
TEST_F(RadioTest, ClockRunsOnAcrossThePtsWrap) {
  constexpr int64_t kPtsWrap = int64_t{1} << 33;
  constexpr int64_t kPcrWrap = kPtsWrap * 300;
  struct Case {
    const char* what;
    int64_t firstPts;
  } cases[] = {
      {"started 1 s before the wrap", kPtsWrap - 90000},
      {"started 0.2 s after the wrap (clock half a second behind)", 18000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    converter_.Stop();
    StartRadio();
    DrainLog();
    std::vector<int64_t> pcrs;
    // Thirty ticks cover 3 s. In the first case the PTS wraps at tick 10 and the clock, half a
    // second behind, at tick 15. In the second the PTS has already wrapped, so the clock starts
    // 0.3 s before the wrap and crosses it at tick 3.
    for (int tick = 0; tick < 30; ++tick) {
      FeedAudio({(c.firstPts + tick * 9000) % kPtsWrap});
      output_.Clear();
      converter_.Tick();
      const auto units = UnitsOn(output_.stream(), kAudioPid);
      ASSERT_EQ(units.size(), 1u) << "tick " << tick;
      ASSERT_GE(units[0].pcr, 0) << "tick " << tick;
      pcrs.push_back(units[0].pcr);
    }
    for (size_t i = 1; i < pcrs.size(); ++i) {
      // In C++ the remainder of a negative number is negative, so the range is added and the
      // remainder taken again. At the wrap the plain difference is 2,700,000 less the full range,
      // which this brings back to 2,700,000.
      EXPECT_EQ(((pcrs[i] - pcrs[i - 1]) % kPcrWrap + kPcrWrap) % kPcrWrap, 100 * kMs)
          << "tick " << i;
    }
    EXPECT_TRUE(DrainLog().empty()) << "no clock drift at the wrap";
  }
}

TEST_F(RadioTest, StopDiscardsQueuedPesOfThePreviousChannel) {
  StartRadio();
  FeedAudio({90000, 92160, 94320});
  converter_.Stop();
  StartRadio();
  converter_.Tick();
  EXPECT_TRUE(output_.calls().empty()) << "no clock yet on the new channel, nothing queued";
  FeedAudio({500000, 502160});
  converter_.Tick();
  const auto units = UnitsOn(output_.stream(), kAudioPid);
  ASSERT_EQ(units.size(), 2u);
  // The payload pattern is the same for both channels, so the PTS in the header is what tells a
  // PES of the new channel from one left over.
  EXPECT_EQ(units[0].bytes, Pes(0xC0, 400, 500000));
}

TEST_F(RadioTest, TransportStreamErrorsAreLogged) {
  StartRadio();
  // The first packet has a valid sync byte and reads as PID 0x0747, which is not the audio PID, so
  // it passes without effect. Only the second, starting with 0x48, causes a message.
  std::vector<uint8_t> bad(188 * 2, 0x47);
  bad[188] = 0x48;
  FeedTS(bad);
  std::vector<uint8_t> odd(100, 0x47);
  FeedTS(odd);
  EXPECT_EQ(DrainLog(),
            (std::vector<std::u16string>{
                u"CQMTSBDAConverter::ProcessTS. Error. Transport stream packet does not start with "
                u"0x47",
                u"CQMTSBDAConverter::ProcessTS. Error. Transport stream packet(s) length is not "
                u"multiple of 188 bytes"}));
}

TEST_F(RadioTest, QueueIsBoundedWhenNoTickRuns) {
  StartRadio();
  // The PES beyond the limit are not queued up for later, and together they cause one message, not
  // one each. The single tick below then sends the whole queue, so a tick has no limit of its own
  // on the number of PES.
  for (int i = 0; i < CQMTSBDAConverter::kMaxQueuedPES + 20; ++i) FeedAudio({90000 + i * 2160});
  const auto log = DrainLog();
  ASSERT_EQ(log.size(), 1u);
  converter_.Tick();
  EXPECT_EQ(UnitsOn(output_.stream(), kAudioPid).size(),
            static_cast<size_t>(CQMTSBDAConverter::kMaxQueuedPES));
}

}  // namespace

namespace {

// An output that takes its time, so deliveries are long enough to be caught in flight.
class SlowCountingOutput : public CQMTSReadyCallback {
 public:
  int32_t OnDataReady(const uint8_t*, int32_t) override {
    // The sleep comes before the count, so a call still running when Stop returns would raise the
    // counter afterwards and be noticed. The counter is atomic because the feeding threads and the
    // timer all reach it.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    ++calls;
    return 1;
  }
  int32_t OnStuffingReady(int32_t) override {
    ++calls;
    return 1;
  }
  std::atomic<long> calls{0};
};

// PS or TS deliveries, EIT deliveries and the real timer run on their own threads; Stop must
// return only when none of them is inside the converter, and nothing may reach the output after.
TEST(ConverterConcurrencyTest, StopWaitsForCallbacksInFlightAndNothingFollows) {
  for (bool radio : {false, true}) {
    SCOPED_TRACE(radio ? "radio" : "television");
    CQMTSSourceControlBase hub;
    SlowCountingOutput output;
    CQMTSBDAConverter converter;  // real 100 ms timer
    converter.Init(&output, &hub);
    const StreamInfo info = qm::test::MakeStreamInfo(kProgram, kPmtPid, radio ? 0 : kVideoPid,
                                                     kAudioPid, 3, u"Q", u"M", kInTsid, kInNid);
    converter.Start(info, QMDefaultTuningParams());

    std::atomic<bool> stop{false};
    std::vector<std::thread> feeders;
    // Feeds far faster than real time, 20 ms of pack clock or 24 ms of audio about every
    // millisecond, so that Stop is likely to meet a delivery in progress.
    feeders.emplace_back([&] {
      uint8_t cc = 0;
      for (int64_t i = 0; !stop.load(); ++i) {
        if (radio) {
          const auto ts = PesToTs(Pes(0xC0, 600, 90000 + i * 2160), kAudioPid, cc);
          hub.CallAllStreamFilters(ts.data(), static_cast<int32_t>(ts.size()));
        } else {
          std::vector<uint8_t> ps = PackHeader(i * 20 * kMs);
          Append(ps, Pes(0xE0, 1500, i * 20 * 90));
          Append(ps, Pes(0xC0, 300, i * 20 * 90));
          hub.CallAllProgramStreamFilters(ps.data(), static_cast<int32_t>(ps.size()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    feeders.emplace_back([&] {
      const auto eit = EitSection(kProgram, kInTsid, kInNid, 400);
      while (!stop.load()) {
        hub.CallAllSectionFilters(eit.data(), static_cast<int32_t>(eit.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    // Long enough for about three timer periods, so in radio mode ticks have been sending before
    // Stop is called.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    converter.Stop();
    const long atStop = output.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a tick period and more
    // These checks must stay EXPECT: an ASSERT would return with the feeding threads not yet
    // joined, and destroying a joinable std::thread ends the program.
    EXPECT_EQ(output.calls.load(), atStop) << "output after Stop returned";
    EXPECT_GT(atStop, 10);
    // The feeders are told to end only after the check. They keep calling the hub once Stop has
    // returned, so a subscription left in place would still reach the output and change the count.
    stop = true;
    for (auto& t : feeders) t.join();
    converter.Term();
  }
  DrainLog();
}

}  // namespace
