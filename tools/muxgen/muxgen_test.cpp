// muxgen: the pure parts (text, time, EIT layout, description checks) by table, and a small
// generated multiplex checked with tools nobody here wrote: ffprobe, ffmpeg and libdvbpsi.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>
// clang-format off
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/demux.h>
#include <dvbpsi/pat.h>
#include <dvbpsi/pmt.h>
#include <dvbpsi/sdt.h>
#include <dvbpsi/nit.h>
#include <dvbpsi/eit.h>
#include <dvbpsi/tot.h>
#include <dvbpsi/dr_43.h>
#include <dvbpsi/dr_48.h>
#include <dvbpsi/dr_4d.h>
#include <dvbpsi/dr_54.h>
// clang-format on

#include "tools/muxgen/dvb_text.h"
#include "tools/muxgen/dvb_time.h"
#include "tools/muxgen/eit_plan.h"
#include "tools/muxgen/mux_description.h"

namespace qm::muxgen {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- text and time

TEST(DvbText, EncodesEachCharacterTable) {
  // The charset name decides the selector bytes in front of the text: none for iso6937, one byte
  // for iso8859-5 (0x01), iso8859-9 (0x05), utf-16 (0x11) and utf-8 (0x15), and three for the
  // "0x10/" form. Empty text gives no bytes, not a lone selector. The "Ş" literal is split in two
  // because a hex escape swallows following hex digits, so the "e" of "ek" would otherwise join
  // \x9e.
  struct Case {
    const char* utf8;
    const char* charset;
    Bytes expected;
  } cases[] = {
      {"Caf\xc3\xa9", "iso6937", {'C', 'a', 'f', 0xC2, 'e'}},  // diacritic before the letter
      {"Abc", "iso6937", {'A', 'b', 'c'}},
      {"\xd0\x94\xd0\xb0", "iso8859-5", {0x01, 0xB4, 0xD0}},  // "Да"
      {"\xc5\x9e"
       "ek",
       "iso8859-9",
       {0x05, 0xDE, 'e', 'k'}},  // "Şek"
      {"\xd0\x94", "0x10/iso8859-5", {0x10, 0x00, 0x05, 0xB4}},
      {"A\xe9\x9f\xb3", "utf-16", {0x11, 0x00, 'A', 0x97, 0xF3}},  // "A音"
      {"A", "utf-8", {0x15, 'A'}},
      {"", "iso8859-9", {}},
  };
  for (const Case& c : cases) {
    std::string err;
    auto got = EncodeDvbText(c.utf8, c.charset, &err);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.charset << ": " << err;
    EXPECT_EQ(*got, c.expected) << c.utf8 << " in " << c.charset;
  }
}

// Two kinds of refusal. "x" is plain ASCII, so those rows fail on the charset name alone; in the
// other two the table is known but has no code for the character (Cyrillic in iso8859-9, a Chinese
// character in iso6937).
TEST(DvbText, RefusesUnknownTablesAndMissingCharacters) {
  struct Case {
    const char* utf8;
    const char* charset;
  } cases[] = {
      {"x", "latin1"},          {"x", "iso8859-12"},       {"x", "iso8859-1"},  // needs 0x10 form
      {"x", "0x10/iso8859-16"}, {"\xd0\x94", "iso8859-9"}, {"\xe9\x9f\xb3", "iso6937"},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_FALSE(EncodeDvbText(c.utf8, c.charset, &err).has_value()) << c.charset;
    // A refusal must also explain itself, since the description loader's errors are checked by
    // their text further down.
    EXPECT_FALSE(err.empty());
  }
}

TEST(DvbTime, EncodesMjdAndBcd) {
  // The worked example of EN 300 468 annex C: 93/10/13 12:45:00 is 0xC079124500.
  EXPECT_EQ(EncodeMjdUtc(*ParseUtc("1993-10-13T12:45:00Z")), 0xC079124500ULL);
  // The date sits above 24 bits of BCD time, so Unix time 0, a midnight, is the epoch's day number
  // shifted left by 24 with zero time digits.
  EXPECT_EQ(EncodeMjdUtc(0), (uint64_t{kMjdOfUnixEpoch} << 24));
  EXPECT_EQ(EncodeBcdDuration(1 * 3600 + 45 * 60 + 30), 0x014530u);
  // Hours have two BCD digits, so 100 hours cannot be written and the largest value, 99:59:59, is
  // expected instead.
  EXPECT_EQ(EncodeBcdDuration(100 * 3600), 0x995959u);  // clamped
  // Each string breaks one rule: a space instead of the T, month 13, no trailing Z, hour 24, and
  // no text at all. The parser must refuse them rather than normalise them.
  for (const char* bad : {"2026-12-16 08:00:00Z", "2026-13-01T00:00:00Z", "2026-12-16T08:00:00",
                          "2026-12-16T24:00:00Z", ""})
    EXPECT_FALSE(ParseUtc(bad).has_value()) << bad;
}

// ---------------------------------------------------------------- EIT layout

std::vector<PlannedEvent> Events(std::initializer_list<std::pair<int64_t, uint32_t>> list) {
  // Builds events from (start in seconds, length in minutes) pairs. Ids count from 1 in list
  // order, so the event at index i has id i + 1; the tests below refer to events by index, not by
  // id.
  std::vector<PlannedEvent> events;
  uint16_t id = 1;
  for (auto [start, minutes] : list) events.push_back({id++, start, minutes * 60, 0});
  return events;
}

// A segment covers three hours and owns eight section numbers, so segment n starts at section 8 *
// n. The event at 09:00 is in segment 9 / 3 = 3, hence section 24. Segments 1 and 2 have no events
// but still get one empty section each, 8 and 16.
TEST(EitPlan, LaysOutSegmentsWithEmptyAndPartialOnes) {
  const int64_t day = 20000 * kSecondsPerDay;
  // Three events in segment 0, none in 1 and 2, one in segment 3; one before midnight.
  auto events = Events(
      {{day - 3600, 60}, {day, 60}, {day + 3600, 60}, {day + 7200, 60}, {day + 9 * 3600, 60}});
  std::string err;
  auto plan = PlanSchedule(events, day, &err);
  ASSERT_TRUE(plan) << err;
  EXPECT_EQ(plan->last_table_id, 0x50);
  struct Expect {
    uint8_t number, segment_last;
    std::vector<size_t> events;
  };
  // Event indexes start at 1 because event 0 begins before midnight and is left out of the plan.
  // Segment 0 puts one event in each of sections 0 to 2, so its last section is 2 and numbers 3 to
  // 7 go unused.
  std::vector<Expect> expected = {{0, 2, {1}}, {1, 2, {2}},  {2, 2, {3}},
                                  {8, 8, {}},  {16, 16, {}}, {24, 24, {4}}};
  ASSERT_EQ(plan->sections.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const EitSectionPlan& s = plan->sections[i];
    EXPECT_EQ(s.table_id, 0x50);
    EXPECT_EQ(s.section_number, expected[i].number);
    EXPECT_EQ(s.segment_last_section_number, expected[i].segment_last);
    EXPECT_EQ(s.last_section_number, 24);
    EXPECT_EQ(s.events, expected[i].events);
  }
}

// One table holds 32 segments of three hours, which is 96 hours. Five days are 120 hours, or 40
// segments, so the last eight spill into table 0x51.
TEST(EitPlan, FillsSegmentsToEightSectionsAndSpansTables) {
  const int64_t day = 20000 * kSecondsPerDay;
  ScheduleDesc sched;
  sched.start = day;
  sched.hours = 5 * 24;
  // Nine quarter-hours (a full segment whenever they fall in one) and a long programme.
  sched.programmes.assign(9, ProgrammeDesc{"a", "", "iso6937", "eng", 15, {}});
  sched.programmes.push_back(ProgrammeDesc{"b", "", "iso6937", "eng", 200, {}});
  auto events = PlanEvents(sched);
  std::string err;
  auto plan = PlanSchedule(events, day, &err);
  ASSERT_TRUE(plan) << err;
  EXPECT_EQ(plan->last_table_id, 0x51);
  // Instead of a fixed layout, the loop checks rules that hold for any valid plan, and collects
  // what has to be judged across sections: the events placed, whether full and partial segments
  // occurred, and the highest section number of each table.
  std::set<size_t> seen;
  bool full = false, partial = false;
  std::map<uint8_t, uint8_t> last_of_table;
  for (const EitSectionPlan& s : plan->sections) {
    const int seg = s.section_number / 8;
    EXPECT_LE(s.section_number, s.segment_last_section_number);
    EXPECT_EQ(s.segment_last_section_number / 8, seg);
    full |= s.segment_last_section_number % 8 == 7;
    partial |= s.segment_last_section_number % 8 < 7;
    last_of_table[s.table_id] = std::max(last_of_table[s.table_id], s.section_number);
    // Segment numbers restart in each table, so the table's offset is added first. Section 8 of
    // table 0x51 is segment 1 * 32 + 1 = 33, which starts 99 hours after the first midnight.
    const int64_t seg_start = day + ((s.table_id - 0x50) * 32 + seg) * kEitSegmentSeconds;
    for (size_t e : s.events) {
      // insert().second is false when the index is already there. Together with the size
      // comparison after the loop, this shows that each event is placed exactly once.
      EXPECT_TRUE(seen.insert(e).second) << "event placed twice";
      EXPECT_GE(events[e].start, seg_start);
      EXPECT_LT(events[e].start, seg_start + kEitSegmentSeconds);
    }
  }
  EXPECT_TRUE(full);
  EXPECT_TRUE(partial);
  EXPECT_EQ(seen.size(), events.size());
  // A second pass is needed because a table's highest section number is known only after all its
  // sections have been seen.
  for (const EitSectionPlan& s : plan->sections)
    EXPECT_EQ(s.last_section_number, last_of_table[s.table_id]);
}

// The events run 1000-1600, 1600-2200 and 3000-3600. A start time belongs to its event and an end
// time does not: at 2199 the second is still present, while at 3600 the third is over and nothing
// follows. At 2500, in the gap, nothing is present but the third event still counts as following.
TEST(EitPlan, FindsPresentAndFollowing) {
  auto events = Events({{1000, 10}, {1600, 10}, {3000, 10}});
  struct Case {
    int64_t now;
    std::optional<size_t> present, following;
  } cases[] = {{999, std::nullopt, 0},
               {1000, 0, 1},
               {2199, 1, 2},
               {2500, std::nullopt, 2},
               {3600, std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    auto pf = FindPresentFollowing(events, c.now);
    EXPECT_EQ(pf.present, c.present) << c.now;
    EXPECT_EQ(pf.following, c.following) << c.now;
  }
}

// ---------------------------------------------------------------- descriptions

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The tests below repeat ids, PIDs, names, versions and times from this description as literals,
// so a change to it usually needs matching changes here.
const fs::path kSmall = fs::path(MUXGEN_TESTDATA) / "small.json";

TEST(MuxDescription, ReadsTheTestDescription) {
  std::string err;
  auto d = LoadMuxDescription(kSmall.string(), &err);
  ASSERT_TRUE(d) << err;
  EXPECT_EQ(d->transport_stream_id, 2001);
  EXPECT_EQ(d->duration_ms, 4000u);
  ASSERT_EQ(d->services.size(), 3u);
  EXPECT_EQ(d->services[0].video_pid, 0x101);
  EXPECT_EQ(d->services[1].audio[0].codec, AudioCodec::kAc3);
  EXPECT_TRUE(d->services[2].radio);
  // The radio service has no video, so its PCR travels on the audio PID, 0x121.
  EXPECT_EQ(d->services[2].PcrPid(), 0x121);
  ASSERT_TRUE(d->services[0].schedule.update);
  EXPECT_EQ(d->services[0].schedule.update->at_ms, 2000u);
}

// Each case starts from the valid description and makes one edit, so the refusal can come only
// from that edit. The error must contain the given text, which shows that the parser stopped for
// the intended reason and points to the right field.
TEST(MuxDescription, RejectsUnsoundDescriptions) {
  const nlohmann::json base = nlohmann::json::parse(ReadText(kSmall));
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> edit;
    const char* expect_in_error;
  } cases[] = {
      {"pid twice", [](auto& j) { j["services"][1]["video_pid"] = "0x101"; }, "used twice"},
      {"service id twice", [](auto& j) { j["services"][1]["service_id"] = 11; }, "service_id"},
      {"reserved pid", [](auto& j) { j["services"][0]["pmt_pid"] = 0x12; }, "pmt_pid"},
      {"unknown charset", [](auto& j) { j["services"][0]["name_charset"] = "koi8"; },
       "name_charset"},
      {"name not in table", [](auto& j) { j["services"][0]["name"] = "\xd0\x94"; }, "services[0]"},
      {"bad time", [](auto& j) { j["utc_start"] = "yesterday"; }, "utc_start"},
      {"names too long",
       [](auto& j) {
         // 200 + 60 = 260 bytes passes the shared limit of 253, although neither name does so by
         // itself.
         j["services"][0]["name"] = std::string(200, 'n');
         j["services"][0]["provider"] = std::string(60, 'p');
       },
       "exceed 253"},
      {"network name too long", [](auto& j) { j["network_name"] = std::string(256, 'n'); },
       "network_name"},
      {"too many services",
       [](auto& j) {
         // Forty copies bring the list to 43 services. The copies also repeat ids and PIDs, yet
         // the message about the count has to appear.
         for (int i = 0; i < 40; ++i) j["services"].push_back(j["services"][0]);
       },
       "more than 32"},
      {"missing field", [](auto& j) { j.erase("transport_stream_id"); }, "transport_stream_id"},
      {"unknown codec", [](auto& j) { j["services"][0]["audio"][0]["codec"] = "aac"; }, "codec"},
      {"update after end", [](auto& j) { j["services"][0]["schedule"]["update"]["at_s"] = 9; },
       "at_s"},
      {"unknown EIT layout", [](auto& j) { j["eit_layout"] = "shuffled"; }, "eit_layout"},
      {"text too long",
       [](auto& j) {
         // A short event descriptor holds at most 255 bytes, five of them for the language and the
         // two length bytes. That leaves 250 for title and text, so 251 characters cannot fit even
         // without a title.
         j["services"][0]["schedule"]["programmes"][0]["text"] = std::string(251, 'x');
       },
       "programmes[0]"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one edit from leaking into the next.
    nlohmann::json j = base;
    c.edit(j);
    std::string err;
    EXPECT_FALSE(ParseMuxDescription(j.dump(), &err).has_value()) << c.name;
    EXPECT_NE(err.find(c.expect_in_error), std::string::npos) << c.name << ": " << err;
  }
  std::string err;
  // Input that is cut off must come back as an ordinary error, not as an exception from the JSON
  // library.
  EXPECT_FALSE(ParseMuxDescription("{\"services\": [", &err).has_value());
  EXPECT_NE(err.find("JSON"), std::string::npos);
}

// ---------------------------------------------------------------- a generated multiplex

std::string Shell(const std::string& command, int* status) {
  // Returns what the command writes to standard output; a caller that wants standard error too
  // adds 2>&1 to the command. The status is the exit code, or -1 if the pipe could not be opened
  // or the command did not exit normally. Output is read to its end before pclose, so the command
  // cannot block on a full pipe.
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (!f) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const int rc = pclose(f);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

Bytes ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool OnPath(const std::string& program) {
  // Walks the colon-separated entries as a shell would. An empty entry yields a relative path,
  // meaning the current directory, and an unset PATH behaves like one empty entry.
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (size_t start = 0; start <= dirs.size();) {
    // min() turns npos into the string's length for the last entry. With "/a:/b" the entries are
    // [0, 2) and [3, 5); start then becomes 6, past the length of 5, and the loop ends.
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / program;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// A PID has 13 bits: the low five of byte 1 and all of byte 2. The mask drops the three flags
// above it, so bytes 0x41 0x01 give 0x101.
uint16_t Pid(const uint8_t* p) { return static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]); }

// Generates testdata/small.json once per test process. Encoded streams are cached in the build
// tree, so only the first process (and IsReproducible, which encodes afresh) waits for ffmpeg.
class GeneratedMux : public ::testing::Test {
 protected:
  // Returns an empty string on success and the tool's log on failure, so callers can compare with
  // "" and print the reason. The paths go into the shell command unquoted and so must not contain
  // spaces.
  static std::string Generate(const fs::path& cache, const fs::path& out,
                              const fs::path& description = kSmall) {
    int st = 0;
    const std::string cmd = std::string(MUXGEN_BIN) + " --quiet --cache " + cache.string() + " " +
                            description.string() + " " + out.string() + " 2>&1";
    std::string log = Shell(cmd, &st);
    return st == 0 ? std::string() : "muxgen failed: " + log;
  }
  // Runs once before the first test of the suite. It records its outcome in skip_ or failed_ and
  // returns early; SetUp then reports that outcome in each test.
  static void SetUpTestSuite() {
    if (!OnPath("ffmpeg") || !OnPath("ffprobe")) {
      skip_ = "ffmpeg and ffprobe are needed to generate and check a multiplex";
      return;
    }
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char templ[] = "/tmp/muxgen-test-XXXXXX";
    dir_ = mkdtemp(templ);
    failed_ = Generate(MUXGEN_TEST_CACHE, dir_ / "a.ts");
    if (!failed_.empty()) return;
    ts_ = ReadBytes(dir_ / "a.ts");
    // The same multiplex with each service's schedule sent whole, one after the other.
    nlohmann::json sequential = nlohmann::json::parse(ReadText(kSmall));
    sequential["eit_layout"] = "sequential";
    // The temporary stream is closed at the end of this statement, so the file is completely
    // written before the tool reads it.
    std::ofstream(dir_ / "sequential.json") << sequential.dump();
    failed_ = Generate(MUXGEN_TEST_CACHE, dir_ / "sequential.ts", dir_ / "sequential.json");
    if (!failed_.empty()) return;
    sequential_ts_ = ReadBytes(dir_ / "sequential.ts");
    std::string err;
    mux_ = *LoadMuxDescription(kSmall.string(), &err);
  }
  static void TearDownTestSuite() {
    // The error_code overload keeps a failed clean-up from throwing. dir_ is still empty if the
    // suite was skipped before the directory was made.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  // A skip or fatal failure raised here keeps the test body from running, so the tests may use
  // ts_, sequential_ts_ and mux_ without checking them again.
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(failed_.empty()) << failed_;
  }

  // Static because gtest creates a new fixture object for each test, while the generated data is
  // made once and shared. The tests only read it.
  static inline fs::path dir_;
  static inline std::string skip_, failed_;
  static inline Bytes ts_, sequential_ts_;
  static inline MuxDescription mux_;
};

TEST_F(GeneratedMux, IsReproducible) {
  EXPECT_EQ(ts_.size() % 188, 0u);
  // A fresh encode into an empty cache, then a run that reuses that cache.
  ASSERT_EQ(Generate(dir_ / "fresh-cache", dir_ / "b.ts"), "");
  EXPECT_TRUE(ReadBytes(dir_ / "b.ts") == ts_) << "a fresh encode differs";
  ASSERT_EQ(Generate(dir_ / "fresh-cache", dir_ / "c.ts"), "");
  EXPECT_TRUE(ReadBytes(dir_ / "c.ts") == ts_) << "a cached encode differs";
}

// Walks the multiplex packet by packet. At a constant bit rate a packet's index gives its time,
// and both PCR values and decoding times are measured against that clock.
TEST_F(GeneratedMux, KeepsContinuityPcrPacingAndDecodingTimes) {
  std::map<uint16_t, int> last_cc;
  std::map<uint16_t, int64_t> last_pcr;
  std::set<uint16_t> pcr_pids;
  for (const ServiceDesc& s : mux_.services) pcr_pids.insert(s.PcrPid());
  int64_t max_gap = 0, late = 0, pes_seen = 0;
  const int64_t packets = static_cast<int64_t>(ts_.size() / 188);
  for (int64_t i = 0; i < packets; ++i) {
    const uint8_t* p = &ts_[static_cast<size_t>(i) * 188];
    ASSERT_EQ(p[0], 0x47) << "packet " << i;
    const uint16_t pid = Pid(p);
    // Null packets only fill up the rate, and their continuity counter has no meaning.
    if (pid == 0x1FFF) continue;
    const bool payload = p[3] & 0x10;
    const bool af = p[3] & 0x20;
    const int cc = p[3] & 0x0F;
    if (last_cc.count(pid)) {
      // The four-bit counter advances only on packets with a payload, and wraps: after 15 comes
      // (15 + 1) & 0x0F = 0. A packet with just an adaptation field repeats the previous value.
      const int expected = payload ? (last_cc[pid] + 1) & 0x0F : last_cc[pid];
      ASSERT_EQ(cc, expected) << "PID " << pid << " packet " << i;
    }
    last_cc[pid] = cc;
    // The packet's time at the constant mux rate, in 27 MHz units.
    const int64_t t27 =
        static_cast<int64_t>(static_cast<__int128>(i) * 188 * 8 * 27000000 / mux_.mux_bitrate);
    size_t pos = 4;
    // The field's length is tested before its flags byte, because a field of length 0 has no
    // flags. Bit 0x10 says that a PCR follows.
    if (af && p[4] > 0 && (p[5] & 0x10)) {
      const int64_t base =
          (int64_t{p[6]} << 25) | (p[7] << 17) | (p[8] << 9) | (p[9] << 1) | (p[10] >> 7);
      // A PCR is a 33-bit count at 90 kHz plus a 9-bit remainder from 0 to 299, so base * 300 +
      // remainder gives 27 MHz units. One unit of tolerance below allows for rounding.
      const int64_t pcr = base * 300 + (((p[10] & 1) << 8) | p[11]);
      EXPECT_TRUE(pcr_pids.count(pid)) << "PCR on PID " << pid;
      EXPECT_NEAR(static_cast<double>(pcr), static_cast<double>(t27), 1.0) << "packet " << i;
      if (last_pcr.count(pid)) max_gap = std::max(max_gap, pcr - last_pcr[pid]);
      last_pcr[pid] = pcr;
    }
    if (af) pos += 1 + p[4];
    // Leaves out the low PIDs used for tables and the three PMT PIDs of the test description. A
    // PMT on another PID would have to be added here, or its sections would be checked as PES
    // packets.
    const bool pes_pid = pid >= 0x20 && pid != 0x100 && pid != 0x110 && pid != 0x120;
    if (payload && (p[1] & 0x40) && pes_pid) {
      const uint8_t* pes = p + pos;
      ASSERT_TRUE(pes[0] == 0 && pes[1] == 0 && pes[2] == 1) << "PES start on PID " << pid;
      const uint8_t flags = pes[7] >> 6;
      ASSERT_NE(flags & 0x2, 0) << "PES without PTS";
      // The PTS starts at byte 9 and takes five bytes, so a DTS, present when both flag bits are
      // set, starts at byte 14. Without one, the decoding time equals the PTS.
      const uint8_t* ts = pes + (flags == 0x3 ? 14 : 9);
      // The 33-bit time stamp is stored in pieces of 3, 15 and 15 bits, each followed by a marker
      // bit that the shifts drop.
      const int64_t dts = (int64_t{(ts[0] >> 1) & 7} << 30) | (ts[1] << 22) | ((ts[2] >> 1) << 15) |
                          (ts[3] << 7) | (ts[4] >> 1);
      ++pes_seen;
      // Time stamps count at 90 kHz, so the factor of 300 brings them to the units of t27.
      if (dts * 300 < t27) ++late;
    }
  }
  // The loop has already checked that each PCR sits on an expected PID, so equal sizes mean equal
  // sets.
  EXPECT_EQ(pcr_pids.size(), last_pcr.size()) << "every PCR PID carries PCR";
  // 40 ms is 40 * 27000 = 1080000 units.
  EXPECT_LE(max_gap, 40 * 27000) << "PCR gap in 27 MHz units";
  // Without a minimum number of PES packets, the check for late ones could pass with nothing
  // examined.
  EXPECT_GT(pes_seen, 200);
  EXPECT_EQ(late, 0) << "PES that begin after their decoding time";
  const double seconds = static_cast<double>(packets) * 188 * 8 / mux_.mux_bitrate;
  EXPECT_NEAR(seconds, mux_.duration_ms / 1000.0, 0.5);
}

TEST_F(GeneratedMux, EitStaysWithinItsBitRateInEveryWindow) {
  // A receiver's section filter sees the EIT at eit_bitrate, not a whole schedule round at the
  // multiplex rate: in every 100 ms window PID 0x12 carries at most its share plus the
  // muxer's eight-packet burst allowance.
  const size_t packets = ts_.size() / 188;
  const double window_s = 0.1;
  const auto window = static_cast<size_t>(window_s * mux_.mux_bitrate / (188 * 8));
  // The share is in packets of 188 * 8 = 1504 bits. At an EIT rate of 150400 bit/s, for example,
  // 0.1 s carries 10 packets and the cap is 10 + 8 + 1 = 19. The final 1 allows for a window that
  // does not line up with packet boundaries.
  const double cap = window_s * mux_.eit_bitrate / (188 * 8) + 8 + 1;
  // eit_before[i] counts the EIT packets among the first i packets. Any window's count is then one
  // subtraction, which makes it cheap to try a window at each packet.
  std::vector<size_t> eit_before(packets + 1, 0);
  for (size_t i = 0; i < packets; ++i)
    eit_before[i + 1] = eit_before[i] + (Pid(&ts_[i * 188]) == 0x12 ? 1 : 0);
  // A file no longer than one window would leave the loop with little or nothing to compare.
  ASSERT_GT(packets, window);
  size_t worst = 0, worst_at = 0;
  for (size_t i = 0; i + window <= packets; ++i) {
    const size_t n = eit_before[i + window] - eit_before[i];
    if (n > worst) {
      worst = n;
      worst_at = i;
    }
  }
  EXPECT_LE(static_cast<double>(worst), cap)
      << "EIT packets in the 100 ms from packet " << worst_at << " (cap " << cap << ")";
  EXPECT_GT(eit_before[packets], 0u);
}

// ffprobe converts names to UTF-8, so the expected strings are UTF-8 whatever character table the
// service uses. Codecs are compared in stream order.
TEST_F(GeneratedMux, FfprobeListsServicesNamesAndCodecs) {
  int st = 0;
  const std::string out =
      Shell("ffprobe -v error -show_programs -of json " + (dir_ / "a.ts").string(), &st);
  ASSERT_EQ(st, 0) << out;
  const auto j = nlohmann::json::parse(out);
  struct Expect {
    int program;
    const char* name;
    const char* provider;
    std::vector<std::string> codecs;
  } expected[] = {
      {11, "Caf\xc3\xa9 Test", "Quillmarsh", {"mpeg2video", "mp2"}},
      {12,
       "\xd0\xa2\xd0\xb5\xd1\x81\xd1\x82 \xd0\x94\xd0\xb2\xd0\xb0",
       "\xd0\x9a\xd0\xb2\xd0\xb8\xd0\xbb\xd0\xbb\xd0\xbc\xd0\xb0\xd1\x80\xd1\x88",
       {"mpeg2video", "ac3"}},
      {13, "Quill Radio", "Quillmarsh", {"mp2"}},
  };
  ASSERT_EQ(j["programs"].size(), 3u);
  for (const Expect& e : expected) {
    bool found = false;
    for (const auto& p : j["programs"]) {
      if (p["program_id"] != e.program) continue;
      found = true;
      EXPECT_EQ(p["tags"]["service_name"], e.name);
      EXPECT_EQ(p["tags"]["service_provider"], e.provider);
      std::vector<std::string> codecs;
      for (const auto& s : p["streams"]) codecs.push_back(s["codec_name"]);
      EXPECT_EQ(codecs, e.codecs) << e.program;
    }
    EXPECT_TRUE(found) << e.program;
  }
}

TEST_F(GeneratedMux, FfmpegDecodesEverythingWithoutErrors) {
  int st = 0;
  const std::string out = Shell("ffmpeg -nostdin -hide_banner -loglevel debug -i " +
                                    (dir_ / "a.ts").string() + " -map 0:v -map 0:a -f null - 2>&1",
                                &st);
  // The debug log is long and the cause of a failure is usually near its end. The size test keeps
  // the subtraction from wrapping when the log is short.
  ASSERT_EQ(st, 0) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
  for (const char* bad : {"Continuity check failed", "Packet corrupt", "PES packet size mismatch",
                          "decoding errors: 1", "invalid dropping", "non monotonically"})
    EXPECT_EQ(out.find(bad), std::string::npos) << bad;
  // ffmpeg can exit with 0 after stream errors, so the log is searched too. Requiring this summary
  // text shows that the log really reached the point of reporting, so the missing error messages
  // above mean something.
  EXPECT_NE(out.find(" 0 decoding errors"), std::string::npos);
}

// ---- libdvbpsi as the independent decoder

struct Decoded {
  // Filled by the callbacks below while packets are pushed. PAT and PMT entries are replaced each
  // time the table is decoded, and frequencies are appended. EIT events are kept apart by version,
  // so a table that changes during the file leaves both its old and new contents.
  std::vector<std::pair<uint16_t, uint16_t>> pat;                     // program, PID
  std::map<uint16_t, std::vector<std::pair<uint8_t, uint16_t>>> pmt;  // service -> (type, PID)
  std::map<uint16_t, uint16_t> pcr_pid;
  std::map<uint16_t, Bytes> sdt_name, sdt_provider;
  std::map<uint16_t, uint8_t> sdt_type;
  std::vector<uint32_t> nit_frequency;
  std::map<uint8_t, int> tables;  // table_id -> tables decoded
  // (service, table_id, version) -> events: id -> (name bytes, content nibbles)
  std::map<std::tuple<uint16_t, uint8_t, uint8_t>, std::map<uint16_t, std::pair<Bytes, Bytes>>> eit;
  std::set<uint8_t> eit_last_table_id;
};

dvbpsi_descriptor_t* Find(dvbpsi_descriptor_t* d, uint8_t tag) {
  for (; d; d = d->p_next)
    if (d->i_tag == tag) return d;
  return nullptr;
}

void OnMessage(dvbpsi_t*, const dvbpsi_msg_level_t, const char*) {}

// As in the other table callbacks, the decoded table is handed over to the callback, which copies
// what it needs and then deletes it.
void OnPat(void* data, dvbpsi_pat_t* pat) {
  auto* d = static_cast<Decoded*>(data);
  d->pat.clear();
  for (auto* p = pat->p_first_program; p; p = p->p_next) d->pat.push_back({p->i_number, p->i_pid});
  ++d->tables[0x00];
  dvbpsi_pat_delete(pat);
}

void OnPmt(void* data, dvbpsi_pmt_t* pmt) {
  auto* d = static_cast<Decoded*>(data);
  auto& es = d->pmt[pmt->i_program_number];
  es.clear();
  for (auto* e = pmt->p_first_es; e; e = e->p_next) es.push_back({e->i_type, e->i_pid});
  d->pcr_pid[pmt->i_program_number] = pmt->i_pcr_pid;
  ++d->tables[0x02];
  dvbpsi_pmt_delete(pmt);
}

void OnSdt(void* data, dvbpsi_sdt_t* sdt) {
  auto* d = static_cast<Decoded*>(data);
  // Names are copied by length as raw bytes, still with their character table selector, so that
  // they can be compared with the encoder's output. The copies must be made before the table is
  // deleted, because the decoded descriptors go with it.
  for (auto* s = sdt->p_first_service; s; s = s->p_next) {
    dvbpsi_descriptor_t* desc = Find(s->p_first_descriptor, 0x48);
    if (!desc) continue;
    if (auto* sd = dvbpsi_DecodeServiceDr(desc)) {
      d->sdt_type[s->i_service_id] = sd->i_service_type;
      d->sdt_name[s->i_service_id] =
          Bytes(sd->i_service_name, sd->i_service_name + sd->i_service_name_length);
      d->sdt_provider[s->i_service_id] =
          Bytes(sd->i_service_provider_name,
                sd->i_service_provider_name + sd->i_service_provider_name_length);
    }
  }
  ++d->tables[0x42];
  dvbpsi_sdt_delete(sdt);
}

void OnNit(void* data, dvbpsi_nit_t* nit) {
  auto* d = static_cast<Decoded*>(data);
  for (auto* ts = nit->p_first_ts; ts; ts = ts->p_next)
    if (auto* desc = Find(ts->p_first_descriptor, 0x43))
      if (auto* sat = dvbpsi_DecodeSatDelivSysDr(desc))
        d->nit_frequency.push_back(sat->i_frequency);
  ++d->tables[0x40];
  dvbpsi_nit_delete(nit);
}

void OnEit(void* data, dvbpsi_eit_t* eit) {
  auto* d = static_cast<Decoded*>(data);
  // The extension of an EIT is its service_id. An event seen again under the same key replaces the
  // earlier entry.
  auto& events = d->eit[{eit->i_extension, eit->i_table_id, eit->i_version}];
  for (auto* e = eit->p_first_event; e; e = e->p_next) {
    Bytes name, content;
    if (auto* desc = Find(e->p_first_descriptor, 0x4D))
      if (auto* se = dvbpsi_DecodeShortEventDr(desc))
        name.assign(se->i_event_name, se->i_event_name + se->i_event_name_length);
    if (auto* desc = Find(e->p_first_descriptor, 0x54))
      if (auto* cd = dvbpsi_DecodeContentDr(desc))
        for (int i = 0; i < cd->i_contents_number; ++i) content.push_back(cd->p_content[i].i_type);
    events[e->i_event_id] = {name, content};
  }
  // Present/following tables are left out, because the test asks how far the schedule tables
  // reach.
  if (eit->i_table_id >= 0x50) d->eit_last_table_id.insert(eit->i_last_table_id);
  ++d->tables[eit->i_table_id];
  dvbpsi_eit_delete(eit);
}

// The demultiplexer calls this for each table it has no decoder for yet, since PIDs 0x10 to 0x12
// can carry several tables. Table ids outside these ranges get no decoder.
void OnNewSubtable(dvbpsi_t* h, uint8_t table_id, uint16_t extension, void* data) {
  if (table_id == 0x42) dvbpsi_sdt_attach(h, table_id, extension, OnSdt, data);
  if (table_id == 0x40) dvbpsi_nit_attach(h, table_id, extension, OnNit, data);
  if (table_id >= 0x4E && table_id <= 0x6F) dvbpsi_eit_attach(h, table_id, extension, OnEit, data);
}

Decoded DecodeWithLibdvbpsi(const Bytes& ts, const MuxDescription& mux) {
  Decoded d;
  // Each PID gets a handle of its own. PMT PIDs come from the description rather than the decoded
  // PAT, so PMTs are decoded from the first packet on, and the PAT is compared separately.
  std::map<uint16_t, dvbpsi_t*> by_pid;
  auto make = [&](uint16_t pid) {
    dvbpsi_t* h = dvbpsi_new(&OnMessage, DVBPSI_MSG_NONE);
    by_pid[pid] = h;
    return h;
  };
  dvbpsi_pat_attach(make(0x00), OnPat, &d);
  for (const ServiceDesc& s : mux.services)
    dvbpsi_pmt_attach(make(s.pmt_pid), s.service_id, OnPmt, &d);
  for (uint16_t pid : {0x10, 0x11, 0x12}) dvbpsi_AttachDemux(make(pid), OnNewSubtable, &d);
  for (size_t off = 0; off + 188 <= ts.size(); off += 188) {
    auto it = by_pid.find(Pid(&ts[off]));
    if (it != by_pid.end()) dvbpsi_packet_push(it->second, const_cast<uint8_t*>(&ts[off]));
  }
  // Each decoder is detached with the call that matches how it was attached, and only then are the
  // handles deleted. The callbacks hold a pointer to d, so this has to be finished before d is
  // returned.
  dvbpsi_pat_detach(by_pid[0x00]);
  for (const ServiceDesc& s : mux.services) dvbpsi_pmt_detach(by_pid[s.pmt_pid]);
  for (uint16_t pid : {0x10, 0x11, 0x12}) dvbpsi_DetachDemux(by_pid[pid]);
  for (auto& [pid, h] : by_pid) dvbpsi_delete(h);
  return d;
}

// For expected values only: the charset must be known and hold every character, because the result
// is dereferenced unchecked.
Bytes Dvb(const std::string& utf8, const std::string& charset) {
  std::string err;
  return *EncodeDvbText(utf8, charset, &err);
}

TEST_F(GeneratedMux, LibdvbpsiDecodesPatPmtSdtAndNit) {
  const Decoded d = DecodeWithLibdvbpsi(ts_, mux_);
  // Program 0 is not a service: it points to the PID of the NIT. The order of the entries is
  // compared too.
  const std::vector<std::pair<uint16_t, uint16_t>> pat = {
      {0, 0x10}, {11, 0x100}, {12, 0x110}, {13, 0x120}};
  EXPECT_EQ(d.pat, pat);
  using Es = std::vector<std::pair<uint8_t, uint16_t>>;
  EXPECT_EQ(d.pmt.at(11), (Es{{0x02, 0x101}, {0x03, 0x102}}));
  // AC-3 has no stream type of its own in DVB and is sent as private data, type 0x06. 0x02 is
  // MPEG-2 video and 0x03 MPEG-1 audio.
  EXPECT_EQ(d.pmt.at(12), (Es{{0x02, 0x111}, {0x06, 0x112}}));
  EXPECT_EQ(d.pmt.at(13), (Es{{0x03, 0x121}}));
  EXPECT_EQ(d.pcr_pid.at(11), 0x101);
  EXPECT_EQ(d.pcr_pid.at(13), 0x121);
  for (const ServiceDesc& s : mux_.services) {
    EXPECT_EQ(d.sdt_name.at(s.service_id), Dvb(s.name, s.name_charset));
    EXPECT_EQ(d.sdt_provider.at(s.service_id), Dvb(s.provider, s.provider_charset));
    EXPECT_EQ(d.sdt_type.at(s.service_id), s.radio ? 0x02 : 0x01);
  }
  EXPECT_EQ(d.sdt_name.at(12)[0], 0x01) << "ISO 8859-5 selector";
  ASSERT_FALSE(d.nit_frequency.empty());
  EXPECT_EQ(d.nit_frequency[0], 0x01218800u);  // 12.188 GHz in BCD, 10 kHz units
}

TEST_F(GeneratedMux, LibdvbpsiDecodesEitWithVersionsCharsetsAndContent) {
  const Decoded d = DecodeWithLibdvbpsi(ts_, mux_);
  EXPECT_GT(d.tables.count(0x4E), 0u) << "present/following";
  EXPECT_GT(d.tables.count(0x50), 0u);
  EXPECT_GT(d.tables.count(0x51), 0u);
  EXPECT_TRUE(d.eit_last_table_id.count(0x51));
  // Service 11's table 0x50 changes from version 4 to 5 with the suffix in every title.
  const auto& before = d.eit.at({11, 0x50, 4});
  const auto& after = d.eit.at({11, 0x50, 5});
  ASSERT_FALSE(before.empty());
  for (const auto& [id, ev] : after) {
    const Bytes& name = ev.first;
    const Bytes suffix = Dvb(" (neu)", "iso6937");
    // Guards the iterator arithmetic below, which would step before the start of a shorter name.
    ASSERT_GE(name.size(), suffix.size());
    EXPECT_TRUE(
        std::equal(suffix.begin(), suffix.end(), name.end() - static_cast<long>(suffix.size())))
        << "event " << id;
  }
  EXPECT_FALSE(d.eit.count({11, 0x51, 5})) << "only table 0x50 changes version";
  // Each character table arrives as described, with its content nibbles.
  struct Expect {
    uint16_t service;
    size_t programme;
  } cases[] = {{11, 1}, {12, 0}, {12, 1}, {13, 0}};
  for (const Expect& c : cases) {
    const ServiceDesc& s =
        *std::find_if(mux_.services.begin(), mux_.services.end(),
                      [&](const ServiceDesc& x) { return x.service_id == c.service; });
    const ProgrammeDesc& p = s.schedule.programmes[c.programme];
    const Bytes want = Dvb(p.title, p.charset);
    bool found = false;
    for (const auto& [key, events] : d.eit) {
      // Limits the search to schedule tables. For service 11 a match has to come from a table
      // without the " (neu)" suffix, because the comparison is on the whole title.
      if (std::get<0>(key) != c.service || std::get<1>(key) < 0x50) continue;
      for (const auto& [id, ev] : events)
        if (ev.first == want) {
          found = true;
          EXPECT_EQ(ev.second, p.content) << p.title;
        }
    }
    EXPECT_TRUE(found) << "service " << c.service << " \"" << p.title << "\" in " << p.charset;
  }
}

// Sections of PID 0x12 as a receiver reassembles them (pointer_field, several per packet).
std::vector<Bytes> EitSections(const Bytes& ts) {
  std::vector<Bytes> out;
  Bytes cur;
  bool synced = false;
  // Takes complete sections off the front of cur and leaves an unfinished one for the next packet.
  // The 12-bit length excludes the first three bytes, so a section starting with 0x4E 0xF0 0x64
  // takes 3 + 100 = 103 bytes. 0xFF is never a table id here; it marks stuffing.
  auto drain = [&]() {
    while (cur.size() >= 3 && cur[0] != 0xFF) {
      const size_t len = 3 + (((cur[1] & 0x0F) << 8) | cur[2]);
      if (cur.size() < len) return;
      out.emplace_back(cur.begin(), cur.begin() + static_cast<long>(len));
      cur.erase(cur.begin(), cur.begin() + static_cast<long>(len));
    }
    if (!cur.empty() && cur[0] == 0xFF) cur.clear();  // stuffing to the end of the packet
  };
  for (size_t off = 0; off + 188 <= ts.size(); off += 188) {
    const uint8_t* p = &ts[off];
    if (Pid(p) != 0x12 || !(p[3] & 0x10)) continue;
    size_t pos = 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
    if (p[1] & 0x40) {
      // The pointer counts the bytes that still belong to the previous section. They are added
      // first to complete it, then cur is emptied and collecting starts again at the new section.
      const size_t ptr = p[pos++];
      if (synced) cur.insert(cur.end(), p + pos, p + pos + ptr);
      drain();
      cur.clear();
      pos += ptr;
      synced = true;
    }
    // Until the first packet with a pointer there is no telling where a section begins, so earlier
    // payload is dropped.
    if (!synced) continue;
    cur.insert(cur.end(), p + pos, p + 188);
    drain();
  }
  return out;
}

TEST_F(GeneratedMux, EitScheduleSectionsFormCompleteSegmentedTables) {
  // (service, table, version) -> section number -> segment_last_section_number
  std::map<std::tuple<int, int, int>, std::map<int, int>> tables;
  std::map<std::tuple<int, int, int>, int> last_section;
  bool full = false, partial = false;
  for (const Bytes& s : EitSections(ts_)) {
    // The smallest EIT section, one without events, has a 14-byte header and a 4-byte CRC.
    ASSERT_GE(s.size(), 18u);
    if (s[0] < 0x50 || s[0] > 0x5F) continue;
    const int sid = (s[3] << 8) | s[4];
    // The version is part of the key, so the old and new forms of service 11's table are each
    // checked for completeness and not mixed together.
    const auto key = std::make_tuple(sid, int{s[0]}, (s[5] >> 1) & 0x1F);
    tables[key][s[6]] = s[12];
    last_section[key] = s[7];
    full |= s[12] % 8 == 7;
    partial |= s[12] % 8 < 7;
  }
  EXPECT_TRUE(full);
  EXPECT_TRUE(partial);
  ASSERT_TRUE(tables.count({11, 0x50, 4}));
  ASSERT_TRUE(tables.count({11, 0x50, 5}));
  for (const auto& [key, sections] : tables) {
    const int last = last_section[key];
    // Rebuilds the set of section numbers from the first section of each segment. With a last
    // section of 24 and segments ending at 2, 8, 16 and 24, it is {0, 1, 2, 8, 16, 24}: gaps are
    // allowed between segments but not within one.
    std::set<int> expected;
    for (int seg = 0; seg <= last / 8; ++seg) {
      ASSERT_TRUE(sections.count(seg * 8)) << "segment " << seg << " missing";
      const int seg_last = sections.at(seg * 8);
      for (int n = seg * 8; n <= seg_last; ++n) expected.insert(n);
    }
    std::set<int> got;
    for (const auto& [n, seg_last] : sections) {
      got.insert(n);
      EXPECT_EQ(seg_last / 8, n / 8);
    }
    EXPECT_EQ(got, expected) << "service " << std::get<0>(key) << " table " << std::get<1>(key);
  }
}

// Schedule sections in arrival order: (service, table_id << 8 | section_number), and the places
// each service's schedule needs.
struct ScheduleOrder {
  // Table and section number are joined into one value, so section 8 of table 0x51 is 0x5108. The
  // version is left out, so a section sent again with a new version fills the same place.
  std::vector<std::pair<int, int>> sequence;
  std::map<int, std::set<int>> needed;
};
ScheduleOrder ScheduleSections(const Bytes& ts) {
  ScheduleOrder o;
  for (const Bytes& s : EitSections(ts)) {
    if (s[0] < 0x50 || s[0] > 0x5F) continue;
    const int sid = (s[3] << 8) | s[4];
    o.sequence.emplace_back(sid, (s[0] << 8) | s[6]);
    o.needed[sid].insert(o.sequence.back().second);
  }
  return o;
}

// Tuned in before each schedule section in turn: how often a service's schedule was complete
// before every service had been seen, out of the tune-in points where one became complete.
std::pair<int, int> CompleteBeforeAllSeen(const ScheduleOrder& o) {
  // Take service A with sections a1 a2 and B with b1 b2. In the order a1 a2 b1 b2, starting at a1
  // completes A before B is seen, which is early. In the order a1 b1 a2 b2, A completes after both
  // are seen. Starting points too near the end of the file for any service to complete count in
  // neither number.
  int early = 0, tried = 0;
  for (size_t start = 0; start < o.sequence.size(); ++start) {
    std::set<int> seen;
    std::map<int, std::set<int>> got;
    for (size_t j = start; j < o.sequence.size(); ++j) {
      const auto& [sid, section] = o.sequence[j];
      seen.insert(sid);
      got[sid].insert(section);
      // Comparing sizes is enough, because got holds only sections that are also in needed.
      if (got[sid].size() == o.needed.at(sid).size()) {
        ++tried;
        early += seen.size() < o.needed.size();
        break;
      }
    }
  }
  return {early, tried};
}

// Interleaved (the default), a receiver sees every service with a schedule before the first of
// them has all its schedule sections, wherever it tunes in. Sequential, each service's sections
// come in one run per round, so tuned in just before a service, the services before it are
// complete first: the layout a guide scan must not cut short.
TEST_F(GeneratedMux, EitLayoutsInterleaveOrSendEachServiceWhole) {
  const ScheduleOrder interleaved = ScheduleSections(ts_);
  // With a single service nothing could ever count as early, and the test would pass without
  // showing anything.
  ASSERT_GE(interleaved.needed.size(), 2u);
  const auto [interleavedEarly, interleavedTried] = CompleteBeforeAllSeen(interleaved);
  EXPECT_GT(interleavedTried, 0);
  EXPECT_EQ(interleavedEarly, 0);

  const ScheduleOrder sequential = ScheduleSections(sequential_ts_);
  // The two layouts may differ only in order, so the same services must need the same sections.
  EXPECT_EQ(sequential.needed, interleaved.needed) << "the same schedules";
  // Runs of one service: every run but the first and last of the file is a whole round of it.
  std::vector<std::pair<int, size_t>> runs;
  for (const auto& [sid, section] : sequential.sequence) {
    if (runs.empty() || runs.back().first != sid) runs.emplace_back(sid, 0);
    ++runs.back().second;
  }
  // Asks for two whole rounds besides the first and last runs, which may be cut short by the
  // file's limits. With three services that is at least 2 * 3 + 2 = 8 runs.
  ASSERT_GE(runs.size(), 2 * sequential.needed.size() + 2);
  for (size_t i = 1; i + 1 < runs.size(); ++i)
    EXPECT_EQ(runs[i].second, sequential.needed.at(runs[i].first).size())
        << "run " << i << " of service " << runs[i].first;
  const auto [sequentialEarly, sequentialTried] = CompleteBeforeAllSeen(sequential);
  EXPECT_GT(sequentialTried, 0);
  // Shows that the measure can tell the layouts apart: the zero expected of the interleaved file
  // would prove little if the sequential one gave zero as well.
  EXPECT_GT(sequentialEarly, 0);
}

}  // namespace
}  // namespace qm::muxgen
