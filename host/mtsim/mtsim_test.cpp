#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "host/dvbcore/dvbcore_control.h"
#include "host/mtsim/channel_scan.h"
#include "host/mtsim/channel_table.h"
#include "host/mtsim/ps_muxer.h"
#include "host/mtsim/section_assembler.h"
#include "host/mtsim/transponder_info.h"
#include "host/mtsim/ts_file.h"
#include "host/mtsim/ts_packet.h"
#include "host/mtsim/tuner.h"

namespace fs = std::filesystem;
using namespace qm::host;

namespace {

std::string RealData(const std::string& rel) { return std::string(QM_REAL_TESTDATA) + "/" + rel; }

#define REQUIRE_REAL(path)                                         \
  do {                                                             \
    if (!fs::exists(path)) {                                       \
      GTEST_SKIP() << "real test data not found: " << (path)       \
                   << " (expected beside the clone in ../shared)"; \
    }                                                              \
  } while (0)

std::string RunCommand(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

bool HaveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

fs::path TempDir(const std::string& name) {
  fs::path d = fs::temp_directory_path() / ("mtsim_test_" + name + "_" + std::to_string(getpid()));
  fs::create_directories(d);
  return d;
}

// A 3-second TS with MPEG-2 video and the given audio codec, made by ffmpeg.
std::string MakeAvTs(const fs::path& dir, const std::string& audioCodec) {
  const std::string out = (dir / ("av_" + audioCodec + ".ts")).string();
  const std::string cmd =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi "
      "-i sine=frequency=1000:sample_rate=48000 -t 3 -c:v mpeg2video -b:v 1M -c:a " +
      audioCodec + " -f mpegts -mpegts_service_id 100 -metadata service_name=Test " + out + " 2>&1";
  int status = -1;
  const std::string log = RunCommand(cmd, &status);
  EXPECT_EQ(status, 0) << log;
  return out;
}

TEST(PsMuxer, PackHeaderScrRoundTrip) {
  for (uint64_t scr : {0ULL, 1ULL, 299ULL, 300ULL, 27000000ULL * 3600, (1ULL << 33) * 300 - 1}) {
    uint8_t pack[14];
    WritePackHeader(pack, scr, PsMuxer::kMuxRate);
    EXPECT_EQ(ReadPackScr(pack), scr);
    EXPECT_EQ(pack[3], 0xBA);
    EXPECT_EQ(pack[4] & 0xC4, 0x44) << "MPEG-2 marker bits";
  }
}

TEST(PsMuxer, LongPesIsSplitWithTimestampsOnFirstPiece) {
  std::vector<std::vector<uint8_t>> packs;
  PsMuxer mux([&](const uint8_t* p, std::size_t n) { packs.emplace_back(p, p + n); });
  std::vector<uint8_t> pes = {0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 5};
  uint8_t pts[5];
  WriteTimestamp(pts, 2, 123456);
  pes.insert(pes.end(), pts, pts + 5);
  pes.resize(pes.size() + 150000, 0x55);
  mux.PushPes(PsStreamKind::kVideo, pes.data(), pes.size(), 27000000);
  ASSERT_EQ(packs.size(), 3u);
  std::size_t payload = 0;
  uint64_t lastScr = 0;
  for (std::size_t i = 0; i < packs.size(); ++i) {
    const auto& p = packs[i];
    const std::size_t pesStart = 14 + (i == 0 ? 21 : 0);  // system header in the first pack
    ASSERT_EQ(p[pesStart + 3], 0xE0);
    const std::size_t pesLen = 6 + ((p[pesStart + 4] << 8) | p[pesStart + 5]);
    EXPECT_EQ(pesStart + pesLen, p.size());
    EXPECT_LE(pesLen, 65535u);
    const PesTimes t = ReadPesTimes(p.data() + pesStart, pesLen);
    EXPECT_EQ(t.pts.has_value(), i == 0);
    if (t.pts) {
      EXPECT_EQ(*t.pts, 123456u);
    }
    payload += pesLen - 9 - p[pesStart + 8];
    const uint64_t scr = ReadPackScr(p.data());
    EXPECT_GE(scr, lastScr);
    lastScr = scr;
  }
  EXPECT_EQ(payload, 150000u);
}

TEST(PsMuxer, Ac3GoesToPrivateStream1WithSubStreamHeader) {
  std::vector<std::vector<uint8_t>> packs;
  PsMuxer mux([&](const uint8_t* p, std::size_t n) { packs.emplace_back(p, p + n); });
  std::vector<uint8_t> pes = {0, 0, 1, 0xBD, 0, 0, 0x80, 0x00, 0};
  for (int frame = 0; frame < 3; ++frame) {
    pes.push_back(0x0B);
    pes.push_back(0x77);
    pes.resize(pes.size() + 100, 0);
  }
  mux.PushPes(PsStreamKind::kAc3Audio, pes.data(), pes.size(), 0);
  ASSERT_EQ(packs.size(), 1u);
  const uint8_t* h = packs[0].data() + 14 + 21;
  EXPECT_EQ(h[3], 0xBD);
  EXPECT_EQ(h[9], 0x80) << "sub-stream id";
  EXPECT_EQ(h[10], 3) << "frames starting in the packet";
  EXPECT_EQ((h[11] << 8) | h[12], 1) << "first access unit pointer";
  EXPECT_EQ(h[13], 0x0B);
}

TEST(PsMuxer, MalformedPesIsDropped) {
  int packs = 0;
  PsMuxer mux([&](const uint8_t*, std::size_t) { ++packs; });
  const uint8_t notPes[12] = {0, 0, 2, 0xE0};
  const uint8_t shortHeader[9] = {0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 20};
  mux.PushPes(PsStreamKind::kVideo, notPes, sizeof notPes, 0);
  mux.PushPes(PsStreamKind::kVideo, shortHeader, sizeof shortHeader, 0);
  EXPECT_EQ(packs, 0);
}

// The live capture's PID 0x12 holds 1,439 sections, one of them with a bad CRC.
TEST(SectionAssembler, RealCaptureEitSections) {
  const std::string path = RealData("tsduck-test-184/test-184.ts");
  REQUIRE_REAL(path);
  TsFileReader reader;
  std::string error;
  ASSERT_TRUE(reader.Open(path, error)) << error;
  int sections = 0, badCrc = 0;
  SectionAssembler eit([&](const uint8_t* s, std::size_t n) {
    ++sections;
    if (Crc32Mpeg2(s, n) != 0) ++badCrc;
  });
  while (const uint8_t* p = reader.Next())
    if (TsPid(p) == 0x12) eit.Push(p);
  EXPECT_EQ(sections, 1439);
  EXPECT_EQ(badCrc, 1);
}

TEST(TransponderScan, RealCaptures) {
  const std::string live = RealData("tsduck-test-184/test-184.ts");
  REQUIRE_REAL(live);
  TransponderInfo info;
  std::string error;
  // The live capture keeps the tables but no PMT: its services are known from PAT and SDT and
  // tune without elementary streams.
  ASSERT_TRUE(ScanTransponder(live, info, error)) << error;
  EXPECT_EQ(info.originalNetworkId, 0x20FA);
  EXPECT_EQ(info.transportStreamId, 4);
  std::vector<uint16_t> ids;
  for (const ServiceInfo& s : info.services) {
    ids.push_back(s.serviceId);
    EXPECT_EQ(s.videoPid, 0);
    EXPECT_TRUE(s.audio.empty());
    EXPECT_FALSE(s.name.empty()) << s.serviceId;
  }
  EXPECT_EQ(ids, (std::vector<uint16_t>{0x401, 0x402, 0x407, 0x415, 0x416}));

  // The AIT clip has program 1031 with its PMT: E-AC-3 audio counts as the AC-3 kind.
  ASSERT_TRUE(ScanTransponder(RealData("androidx-sample_ait/sample_ait.ts"), info, error)) << error;
  ASSERT_EQ(info.services.size(), 1u);
  const ServiceInfo& s = info.services[0];
  EXPECT_EQ(s.serviceId, 1031);
  EXPECT_EQ(s.pmtPid, 0x12C);
  ASSERT_FALSE(s.audio.empty());
  EXPECT_EQ(s.audio[0].pid, 0x14A);
  EXPECT_EQ(s.audio[0].kind, 2);

  // A capture of PAT and EIT alone: its PAT services tune, unnamed.
  ASSERT_TRUE(ScanTransponder(RealData("tsduck-test-030/test-030.ts"), info, error)) << error;
  ASSERT_EQ(info.services.size(), 11u);
  EXPECT_EQ(info.services[0].serviceId, 0x2261);
  EXPECT_TRUE(info.services[0].name.empty());

  // The corrupted capture is read without a crash.
  TransponderInfo c;
  ScanTransponder(RealData("tsduck-test-142/test-142.ts"), c, error);
}

TEST(TransponderScan, ClearErrors) {
  const fs::path dir = TempDir("errors");
  TransponderInfo info;
  std::string error;
  EXPECT_FALSE(ScanTransponder((dir / "missing.ts").string(), info, error));
  EXPECT_NE(error.find("missing.ts"), std::string::npos);
  const fs::path junk = dir / "junk.ts";
  std::ofstream(junk) << std::string(5000, 'x');
  EXPECT_FALSE(ScanTransponder(junk.string(), info, error));
  EXPECT_NE(error.find("no transport stream packets"), std::string::npos) << error;
  fs::remove_all(dir);
}

TEST(TransponderScan, DvbTextTables) {
  struct Case {
    std::vector<uint8_t> text;
    uint32_t codePage;
    std::string bytes;
  } cases[] = {
      {{'A', 'B'}, 20269, "AB"},
      {{0x01, 0xB0}, 28595, "\xB0"},
      {{0x05, 'x'}, 28599, "x"},
      {{0x10, 0x00, 0x02, 'y'}, 28592, "y"},
      {{0x11, 0x00, 'z'}, 1201, std::string("\0z", 2)},
      {{0x1F, 'q'}, 0, "q"},
  };
  for (const auto& c : cases) {
    uint32_t cp = 1;
    std::string bytes;
    SplitDvbText(c.text.data(), c.text.size(), cp, bytes);
    EXPECT_EQ(cp, c.codePage);
    EXPECT_EQ(bytes, c.bytes);
  }
}

// What the host delivers for a TV service, captured through DVBCore filters.
struct Capture {
  std::mutex lock;
  std::vector<uint8_t> ps;
  std::vector<uint32_t> rawLengths;
  std::vector<uint32_t> notifications;
  std::size_t eitSections = 0;
  std::size_t eitBad = 0;
  std::size_t eitBadCrc = 0;
};
Capture* gCapture = nullptr;

void QM_STDCALL OnPs(const uint8_t* d, uint32_t n, uint32_t) {
  std::lock_guard<std::mutex> g(gCapture->lock);
  gCapture->ps.insert(gCapture->ps.end(), d, d + n);
}
void QM_STDCALL OnRaw(const uint8_t*, uint32_t n, uint32_t) {
  std::lock_guard<std::mutex> g(gCapture->lock);
  gCapture->rawLengths.push_back(n);
}
void QM_STDCALL OnNotify(const uint8_t*, uint32_t code, uint32_t) {
  std::lock_guard<std::mutex> g(gCapture->lock);
  gCapture->notifications.push_back(code);
}
void QM_STDCALL OnEit(const uint8_t* d, uint32_t n, uint32_t) {
  std::lock_guard<std::mutex> g(gCapture->lock);
  ++gCapture->eitSections;
  const std::size_t declared = 3 + (((d[1] & 0x0F) << 8) | d[2]);
  if (declared != n) ++gCapture->eitBad;
  if (Crc32Mpeg2(d, n) != 0) ++gCapture->eitBadCrc;
}

class TunerDelivery : public ::testing::TestWithParam<const char*> {};

TEST_P(TunerDelivery, ProgramStreamReadableByFfmpeg) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed (scripts/install-deps installs it)";
  const fs::path dir = TempDir(GetParam());
  const std::string ts = MakeAvTs(dir, GetParam());
  TransponderInfo info;
  std::string error;
  ASSERT_TRUE(ScanTransponder(ts, info, error)) << error;
  ASSERT_EQ(info.services.size(), 1u);
  ASSERT_NE(info.services[0].videoPid, 0);
  ASSERT_EQ(info.services[0].audio.size(), 1u);

  Capture capture;
  gCapture = &capture;
  auto& core = DVBCoreControl::Instance();
  core.Reset();
  const uint32_t filters[] = {DVBAddFilter(QM_DVB_FILTER_PROGRAM_STREAM, OnPs, 1, 0, 0, 0),
                              DVBAddFilter(QM_DVB_FILTER_RAW_TS, OnRaw, 90, 0, 0, 0),
                              DVBAddFilter(QM_DVB_FILTER_NOTIFICATIONS, OnNotify, 1, 0, 0, 0)};
  TunerOptions options;
  options.fast = true;
  options.tuningDelayMs = 10;
  Tuner tuner(options, nullptr);
  ASSERT_TRUE(tuner.Tune(info, info.services[0], error)) << error;
  // Two passes over the 3-second file: the loop must keep time stamps going forward.
  while (tuner.Loops() < 2) std::this_thread::yield();
  tuner.Stop();
  const double passes = static_cast<double>(tuner.Loops()) + 1;  // the last one partly played
  for (uint32_t f : filters) DVBDelFilter(f);
  gCapture = nullptr;

  ASSERT_EQ(capture.notifications.size(), 1u);
  EXPECT_EQ(capture.notifications[0], QM_DVB_NOTIFY_SWITCH_DONE);
  ASSERT_FALSE(capture.rawLengths.empty());
  for (uint32_t n : capture.rawLengths) ASSERT_EQ(n % 188, 0u);

  // SCR never goes back, across the loop too.
  uint64_t lastScr = 0;
  std::size_t packs = 0;
  for (std::size_t i = 0; i + 14 <= capture.ps.size();) {
    ASSERT_EQ(capture.ps[i + 3], 0xBA) << "pack at " << i;
    const uint64_t scr = ReadPackScr(&capture.ps[i]);
    EXPECT_GE(scr, lastScr) << "pack " << packs;
    lastScr = scr;
    ++packs;
    std::size_t j = i + 14;
    while (j + 6 <= capture.ps.size() && capture.ps[j + 3] != 0xBA)
      j += 6 + ((capture.ps[j + 4] << 8) | capture.ps[j + 5]);
    i = j;
  }
  EXPECT_GT(packs, 100u);

  const fs::path psFile = dir / "out.mpg";
  std::ofstream(psFile, std::ios::binary)
      .write(reinterpret_cast<const char*>(capture.ps.data()),
             static_cast<std::streamsize>(capture.ps.size()));
  int status = -1;
  const std::string streams = RunCommand(
      "ffprobe -v error -f mpeg -show_entries stream=codec_name -show_entries format=duration -of "
      "compact " +
          psFile.string(),
      &status);
  EXPECT_EQ(status, 0) << streams;
  EXPECT_NE(streams.find("codec_name=mpeg2video"), std::string::npos) << streams;
  EXPECT_NE(streams.find(std::string("codec_name=") + GetParam()), std::string::npos) << streams;
  const auto d = streams.find("duration=");
  ASSERT_NE(d, std::string::npos) << streams;
  const double duration = std::atof(streams.c_str() + d + 9);
  // Time stamps continue across the loop: at least two passes of 3 s show as one long stream.
  EXPECT_GT(duration, 5.5);
  EXPECT_LT(duration, 3.0 * passes + 0.5);
  const std::string decode = RunCommand(
      "ffmpeg -hide_banner -loglevel error -f mpeg -i " + psFile.string() + " -f null - 2>&1",
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(decode, "") << "ffmpeg reported errors reading the program stream";
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Audio, TunerDelivery, ::testing::Values("mp2", "ac3"));

TEST(TunerDelivery, EitSectionsWholeFromRealCapture) {
  const std::string path = RealData("tsduck-test-184/test-184.ts");
  REQUIRE_REAL(path);
  TransponderInfo info;
  std::string error;
  ASSERT_TRUE(ScanTransponder(path, info, error)) << error;
  ServiceInfo service;  // the capture has no PMT: a service known from the EIT only
  service.serviceId = 0x401;
  service.pcrPid = 0x1FFF;
  Capture capture;
  gCapture = &capture;
  DVBCoreControl::Instance().Reset();
  const uint32_t f = DVBAddFilter(QM_DVB_PID_EIT, OnEit, 100, 0, 0, 0);
  TunerOptions options;
  options.fast = true;
  options.tuningDelayMs = 0;
  Tuner tuner(options, nullptr);
  ASSERT_TRUE(tuner.Tune(info, service, error));
  while (tuner.Loops() < 1) std::this_thread::yield();
  tuner.Stop();
  DVBDelFilter(f);
  gCapture = nullptr;
  // 1,438 good sections a pass; the one with a bad CRC never reaches the filter.
  EXPECT_GE(capture.eitSections, 1438u);
  EXPECT_EQ(capture.eitBad, 0u);
  EXPECT_EQ(capture.eitBadCrc, 0u);
}

TEST(SectionFilter, CrcDecidesForLongSectionsOnly) {
  std::vector<uint8_t> good = {0x4E, 0xF0, 0x0F, 0x04, 0x01, 0xC1, 0x00, 0x00, 0x00,
                               0x04, 0x20, 0xFA, 0x00, 0x4E, 0,    0,    0,    0};
  const uint32_t crc = Crc32Mpeg2(good.data(), good.size() - 4);
  for (int i = 0; i < 4; ++i) good[good.size() - 4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  std::vector<uint8_t> flipped = good;
  flipped[14] ^= 0x01;
  const std::vector<uint8_t> shortForm = {0x70, 0x70, 0x05, 0xE0, 0x00, 0x00, 0x00, 0x00};
  const std::vector<uint8_t> tooShort = {0x4E, 0xF0, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00};
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool passes;
  } cases[] = {{"good CRC", good, true},
               {"one bit flipped", flipped, false},
               {"short form without CRC", shortForm, true},
               {"long form shorter than its header and CRC", tooShort, false},
               {"two bytes", {0x4E, 0xF0}, false}};
  for (const Case& c : cases)
    EXPECT_EQ(SectionCrcHolds(c.bytes.data(), c.bytes.size()), c.passes) << c.what;
}

TEST(ChannelScan, DescriptionNumbersChannelsInOrder) {
  const std::string path = RealData("tsduck-test-184/test-184.ts");
  REQUIRE_REAL(path);
  ChannelTable table;
  std::string error;
  const std::string clip = RealData("androidx-sample_ait/sample_ait.ts");
  ASSERT_TRUE(table.Load({clip, path, clip}, error)) << error;
  // One service in each clip, the live capture's five between them.
  ASSERT_EQ(table.channels.size(), 7u);
  EXPECT_EQ(table.channels[1].transponder, 1u);
  EXPECT_EQ(table.Service(table.channels[1]).serviceId, 0x401);
  EXPECT_EQ(table.channels[6].chid, 7);
  EXPECT_EQ(table.channels[6].transponder, 2u);
  const std::string json = ChannelDescriptionJson(table);
  EXPECT_NE(json.find("\"CHID\": 7"), std::string::npos);
  EXPECT_NE(json.find("\"SID\": 1031"), std::string::npos);
  // Television by its SDT service type, though the capture holds no video.
  EXPECT_NE(json.find("\"SID\": 1025, \"FavID\": 1"), std::string::npos) << json;
  EXPECT_NE(json.find("\"favorites\""), std::string::npos);
  EXPECT_EQ(table.Find(8), nullptr);
}

}  // namespace
