// The converter against real media and tools nobody here wrote: program streams from a real
// capture and from ffmpeg are converted into files that ffprobe and ffmpeg must accept, and a
// radio transport stream is converted in real time on the platform timer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/log_writer.h"
#include "plugin/ts/bda_converter.h"
#include "plugin/ts/converter_test_support.h"

namespace {

using namespace qm::test;

constexpr int64_t kMs = 27000;

std::string RealData(const char* relative) {
  return std::string(QM_REAL_TESTDATA) + "/" + relative;
}

class MediaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/qm_converter_XXXXXX";
    const char* dir = mkdtemp(pattern);
    ASSERT_NE(dir, nullptr);
    dir_ = dir;
  }
  static void TearDownTestSuite() {
    if (!dir_.empty() && getenv("QM_KEEP_TEST_OUTPUT") == nullptr) {
      RunCommand("rm -rf '" + dir_ + "'");
    }
  }
  static std::string Path(const std::string& name) { return dir_ + "/" + name; }

  // Makes a 4 s MPEG-2 program stream with ffmpeg (audio codec mp2 or ac3); "" without ffmpeg.
  static std::string MakeProgramStream(const std::string& audioCodec) {
    if (!HaveProgram("ffmpeg")) return {};
    const std::string out = Path("in_" + audioCodec + ".vob");
    int status = 0;
    RunCommand(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
        "sine=frequency=440:sample_rate=48000 -t 4 -c:v mpeg2video -b:v 2M -muxdelay 0 -muxpreload "
        "0 -c:a " +
            audioCodec + " -f vob '" + out + "' 2>&1",
        &status);
    return status == 0 ? out : std::string();
  }

  static std::string dir_;
};
std::string MediaTest::dir_;

struct ProbeResult {
  int programs = 0;
  std::string text;
  bool Has(const std::string& needle) const { return text.find(needle) != std::string::npos; }
};

ProbeResult Probe(const std::string& file) {
  ProbeResult r;
  r.text = RunCommand("ffprobe -v error -show_programs -show_streams -of flat '" + file + "' 2>&1");
  size_t pos = 0;
  while ((pos = r.text.find(".program_id=", pos)) != std::string::npos) {
    ++r.programs;
    ++pos;
  }
  return r;
}

// Lines in which ffmpeg's demuxer reports a continuity counter gap.
int FfmpegContinuityErrors(const std::string& file) {
  const std::string log = RunCommand("ffmpeg -nostdin -v debug -i '" + file +
                                     "' -f null - 2>&1 | grep -c 'Continuity "
                                     "check failed'");
  return std::atoi(log.c_str());
}

struct PsCase {
  const char* name;
  std::string file;
  uint16_t videoPid;  // 0: the input has no video
  uint8_t audioType;
  const char* audioCodec;  // as ffprobe names it
};

void ConvertAndCheck(const PsCase& c, const std::string& out) {
  const auto ps = ReadFileBytes(c.file);
  ASSERT_FALSE(ps.empty()) << c.file;
  CQMTSSourceControlBase hub;
  RecordingOutput output;
  CQMTSBDAConverter converter(false);
  converter.Init(&output, &hub);
  const StreamInfo info = MakeStreamInfo(0x0401, 0x0100, c.videoPid == 0 ? 0x0101 : c.videoPid,
                                         0x0102, c.audioType, u"Quill One", u"Marsh Media");
  converter.Start(info, QMDefaultTuningParams());
  const auto packs = SplitProgramStreamPacks(ps);
  ASSERT_FALSE(packs.empty());
  for (const auto& [offset, length] : packs) {
    hub.CallAllProgramStreamFilters(ps.data() + offset, static_cast<int32_t>(length));
  }
  converter.Stop();
  const auto ts = output.stream();
  ASSERT_TRUE(WriteFileBytes(out, ts));

  const auto inputClock = ProgramStreamPesClock(ps);
  const TimingReport timing =
      AnalyzeTiming(ts, info.videoPid, {info.videoPid, info.audioPid}, &inputClock);
  const int64_t videoGap = LargestPesGap(inputClock, true);
  const int64_t pesGap = LargestPesGap(inputClock, false);
  std::printf(
      "[ converter ] %s: %zu PS bytes in %zu packs -> %s; input gaps: video %.1f ms, "
      "any PES %.1f ms\n",
      c.name, ps.size(), packs.size(), timing.Describe().c_str(), videoGap / 27000.0,
      pesGap / 27000.0);
  EXPECT_EQ(timing.continuityErrors, 0u);
  EXPECT_EQ(timing.pesCount, inputClock.size()) << "every audio and video PES is forwarded";
  if (timing.pcrCount >= 2) {
    // A PCR goes on the first pack that comes at least 40 ms after the last PCR, the
    // tables before the first PES at least 200 ms after theirs: each interval lies between that
    // value and that value plus the largest step of the input's own clock, and PCRs are at most
    // 100 ms apart when the input's video PES are.
    EXPECT_GE(timing.minPcrInterval, 40 * kMs);
    EXPECT_LT(timing.maxPcrInterval, 40 * kMs + videoGap);
    if (videoGap <= 60 * kMs) {
      EXPECT_LE(timing.maxPcrInterval, 100 * kMs);
    }
    // Packs without video carry a due PCR of their own, and a silence between packs gets one:
    // PCRs are at most 100 ms apart when the input's packs are, however far apart its video PES.
    if (pesGap <= 100 * kMs) {
      EXPECT_LE(timing.maxPcrInterval, 100 * kMs);
    }
  }
  if (timing.patCount >= 2) {
    EXPECT_GE(timing.minTableInterval, 200 * kMs);
    EXPECT_LT(timing.maxTableInterval, 200 * kMs + pesGap);
  }

  if (!HaveProgram("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
  const ProbeResult probe = Probe(out);
  EXPECT_EQ(probe.programs, 1) << probe.text;
  EXPECT_TRUE(probe.Has("service_name=\"Quill One\"")) << probe.text;
  EXPECT_TRUE(probe.Has("service_provider=\"Marsh Media\"")) << probe.text;
  if (c.videoPid != 0) {
    EXPECT_TRUE(probe.Has("codec_name=\"mpeg2video\"")) << probe.text;
  }
  EXPECT_TRUE(probe.Has(std::string("codec_name=\"") + c.audioCodec + "\"")) << probe.text;
  EXPECT_EQ(FfmpegContinuityErrors(out), 0);
}

TEST_F(MediaTest, ProgramStreamsConvertIntoStreamsThatFfprobeReads) {
  std::vector<PsCase> cases = {
      {"androidx h262+mp2", RealData("androidx-ps/sample_h262_mpeg_audio.ps"), 0x0101, 3, "mp2"},
      {"androidx ac3", RealData("androidx-ps/sample_ac3.ps"), 0, 6, "ac3"},
      {"ffmpeg mpeg2+mp2", MakeProgramStream("mp2"), 0x0101, 3, "mp2"},
      {"ffmpeg mpeg2+ac3", MakeProgramStream("ac3"), 0x0101, 6, "ac3"},
  };
  int ran = 0;
  for (const PsCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file.empty() || ReadFileBytes(c.file).empty()) {
      std::printf("[ converter ] %s: input unavailable (no real test data or no ffmpeg)\n", c.name);
      continue;
    }
    ++ran;
    std::string name = c.name;
    for (char& ch : name) {
      if (ch == ' ' || ch == '+') ch = '_';
    }
    ConvertAndCheck(c, Path(name + ".ts"));
  }
  if (ran == 0) GTEST_SKIP() << "no program stream input available";
}

// One tick of the radio output, found from what the stream carries: every tick sends exactly one
// PCR on the audio PID (on its first PES, or on a packet of its own when no PES is queued), after
// the tables when they are due, and ends with its remaining PES and its padding. Anything sent
// between ticks (tables, guide sections) counts towards the next tick's floor, so a tick begins
// right after the previous tick's last audio or null packet.
struct RadioTick {
  size_t begin = 0, end = 0;  // byte range in the stream
  int64_t pcr = -1;
  bool pcrOnPes = false;  // the PCR is on a packet that starts a PES
  bool pcrOnly = false;   // the PCR is on an adaptation-field-only packet
  bool tables = false;    // a PAT comes before the PCR
  size_t pesStarts = 0;
  bool inOrder = true;  // no table after the PCR, no PES after the padding
};

constexpr uint16_t kNullPid = 0x1FFF;

std::vector<RadioTick> CutIntoTicks(const std::vector<uint8_t>& ts, uint16_t audioPid) {
  const size_t packets = ts.size() / 188;
  auto at = [&](size_t i) { return ts.data() + i * 188; };
  std::vector<RadioTick> ticks;
  for (size_t i = 0; i < packets; ++i) {
    const uint8_t* p = at(i);
    if (PidOf(p) != audioPid || PcrOf(p) == -1) continue;
    size_t first = i;
    while (first > 0 && PidOf(at(first - 1)) != audioPid && PidOf(at(first - 1)) != kNullPid) {
      --first;
    }
    RadioTick t;
    t.begin = first * 188;
    t.pcr = PcrOf(p);
    t.pcrOnPes = (p[1] & 0x40) != 0;
    t.pcrOnly = (p[3] & 0x30) == 0x20 && p[4] == 183;
    for (size_t k = first; k < i; ++k) t.tables = t.tables || PidOf(at(k)) == 0;
    if (!ticks.empty()) ticks.back().end = t.begin;
    ticks.push_back(t);
  }
  if (ticks.empty()) return ticks;
  ticks.back().end = ts.size();
  for (RadioTick& t : ticks) {
    bool padding = false;
    bool afterPcr = false;
    for (size_t off = t.begin; off < t.end; off += 188) {
      const uint8_t* p = ts.data() + off;
      const uint16_t pid = PidOf(p);
      if (pid == kNullPid) {
        padding = true;
      } else if (pid == audioPid) {
        afterPcr = true;  // the tick's first audio packet is its PCR packet
        if ((p[1] & 0x40) != 0) ++t.pesStarts;
        if (padding) t.inOrder = false;
      } else if (afterPcr) {
        t.inOrder = false;
      }
    }
  }
  return ticks;
}

// Radio: an audio-only transport stream fed in real time while the platform timer ticks.
TEST_F(MediaTest, RadioInRealTimeKeepsTheFloorAndPcrOnEachTicksFirstPes) {
  if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  const std::string in = Path("radio_in.ts");
  int status = 0;
  RunCommand(
      "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 4 "
      "-c:a mp2 -f mpegts -mpegts_pmt_start_pid 0x100 -mpegts_start_pid 0x101 '" +
          in + "' 2>&1",
      &status);
  const auto input = ReadFileBytes(in);
  ASSERT_EQ(status, 0);
  ASSERT_GT(input.size(), 188u * 100);
  const size_t packets = input.size() / 188;
  const double inputSeconds = 4.0;
  const double runSeconds = 3.0;

  CQMTSSourceControlBase hub;
  RecordingOutput output;
  CQMTSBDAConverter converter;  // real 100 ms timer
  converter.Init(&output, &hub);
  const StreamInfo info = MakeStreamInfo(0x0401, 0x0100, 0, 0x0101, 3, u"Quill Radio", u"Marsh");
  converter.Start(info, QMDefaultTuningParams());

  const auto start = std::chrono::steady_clock::now();
  size_t fed = 0;
  while (true) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (elapsed >= runSeconds) break;
    size_t due = static_cast<size_t>(elapsed / inputSeconds * static_cast<double>(packets));
    if (due > packets) due = packets;
    if (due > fed) {
      hub.CallAllStreamFilters(input.data() + fed * 188, static_cast<int32_t>((due - fed) * 188));
      fed = due;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  converter.Stop();

  const auto ts = output.stream();
  ASSERT_FALSE(ts.empty());
  ASSERT_EQ(ts.size() % 188, 0u);
  const std::vector<RadioTick> ticks = CutIntoTicks(ts, 0x0101);
  ASSERT_FALSE(ticks.empty()) << "no PCR in the output";
  EXPECT_EQ(ticks.front().begin, 0u) << "nothing is sent before the first tick";

  constexpr int64_t kFloor = 13107;  // 1 Mibit/s over 100 ms
  int64_t minBytes = INT64_MAX;
  size_t withPes = 0;
  int64_t lastTables = -1;
  for (size_t i = 0; i < ticks.size(); ++i) {
    const RadioTick& t = ticks[i];
    SCOPED_TRACE("tick " + std::to_string(i) + " at byte " + std::to_string(t.begin));
    minBytes = std::min<int64_t>(minBytes, static_cast<int64_t>(t.end - t.begin));
    EXPECT_GE(t.end - t.begin, static_cast<size_t>(kFloor)) << "every tick reaches the floor";
    EXPECT_TRUE(t.inOrder) << "a tick sends its tables, its PES, then its padding";
    if (t.pesStarts > 0) {
      ++withPes;
      EXPECT_TRUE(t.pcrOnPes) << "the PCR rides on the tick's first PES";
    } else {
      EXPECT_TRUE(t.pcrOnly) << "a tick without PES sends its PCR on a packet of its own";
    }
    // The tables go before the first PES of the first tick with PES once 200 ms of the clock
    // have passed since the last ones.
    const bool tablesDue = t.pesStarts > 0 && (lastTables == -1 || t.pcr - lastTables >= 200 * kMs);
    EXPECT_EQ(t.tables, tablesDue) << "PCR " << t.pcr << ", last tables at " << lastTables;
    if (t.tables) lastTables = t.pcr;
  }
  const TimingReport timing = AnalyzeTiming(ts, 0x0101, {0x0101});
  std::printf(
      "[ converter ] radio: %zu ticks, %zu with PES, smallest tick %lld bytes (floor %lld), %s\n",
      ticks.size(), withPes, static_cast<long long>(minBytes), static_cast<long long>(kFloor),
      timing.Describe().c_str());
  EXPECT_GE(ticks.size(), 20u) << "about 30 ticks in 3 s";
  // A tick whose 100 ms found the feeding thread starved sends only its PCR.
  EXPECT_GE(withPes, ticks.size() / 2) << "the audio is spread over the ticks";
  EXPECT_EQ(timing.continuityErrors, 0u);
  EXPECT_EQ(timing.pcrCount, ticks.size());
  EXPECT_EQ(timing.minPcrInterval, 100 * kMs) << "one PCR per tick, 100 ms of clock apart";
  EXPECT_EQ(timing.maxPcrInterval, 100 * kMs);
  EXPECT_GE(timing.minTableInterval, 200 * kMs);
}

}  // namespace
