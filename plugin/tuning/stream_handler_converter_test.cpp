// The stream handler with the real converter and filter hub: a host thread keeps delivering a
// television program stream while channels are brought up and stopped again. Run under
// ThreadSanitizer: the converter's Stop runs under the handler's lock and waits for deliveries,
// which reach the handler's output.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "plugin/sinks/sink_manager.h"
#include "plugin/ts/bda_converter.h"
#include "plugin/ts/converter_test_support.h"
#include "plugin/tuning/stream_handler.h"
#include "plugin/tuning/tuning_test_support.h"

namespace {

using namespace qm::tuning_test;
using SH = CQMTSStreamHandler;

constexpr uint16_t kProgram = 0x2F1;
constexpr uint16_t kPmtPid = 0x100;
constexpr uint16_t kVideoPid = 0x200;
constexpr uint16_t kAudioPid = 0x201;
constexpr int64_t kMs = 27000;  // 27 MHz clock units per millisecond

// A pack of the program stream: pack header with the SCR, one video and one audio PES.
std::vector<uint8_t> Pack(int64_t scr) {
  // The SCR is split into a 90 kHz base and a 27 MHz remainder of 0 to 299. The host's second pack
  // has scr 1080000, which gives base 3600 and ext 0.
  const uint64_t base = static_cast<uint64_t>(scr / 300), ext = static_cast<uint64_t>(scr % 300);
  // The 33-bit base is cut into pieces of 3, 15 and 15 bits with marker bits between them, hence
  // the constants ORed in. Base 3600 turns bytes 4 to 9 into 44 00 04 70 84 01. The low three bits
  // of the last byte give a stuffing length of 0, so the first PES follows at once.
  std::vector<uint8_t> ps = {
      0x00,
      0x00,
      0x01,
      0xBA,
      static_cast<uint8_t>(0x44 | ((base >> 27) & 0x38) | ((base >> 28) & 3)),
      static_cast<uint8_t>(base >> 20),
      static_cast<uint8_t>(((base >> 12) & 0xF8) | 0x04 | ((base >> 13) & 3)),
      static_cast<uint8_t>(base >> 5),
      static_cast<uint8_t>(((base << 3) & 0xF8) | 0x04 | ((ext >> 7) & 3)),
      static_cast<uint8_t>(((ext << 1) & 0xFE) | 0x01),
      0x01,
      0x89,
      0xC3,
      0xF8};
  for (const auto& [streamId, total] : {std::pair<uint8_t, size_t>{0xE0, 1500}, {0xC0, 400}}) {
    std::vector<uint8_t> pes(total, 0x55);
    pes[0] = 0;
    pes[1] = 0;
    pes[2] = 1;
    pes[3] = streamId;
    // The length field counts only what follows it, so the first six bytes are taken off: 1500
    // gives 1494, stored as 05 D6, and 400 gives 394, stored as 01 8A.
    pes[4] = static_cast<uint8_t>((total - 6) >> 8);
    pes[5] = static_cast<uint8_t>(total - 6);
    pes[6] = 0x80;
    // No timestamp flags and a header data length of 0: the payload starts at byte 9, and its 0x55
    // filling cannot imitate a start code.
    pes[7] = 0x00;
    pes[8] = 0;
    ps.insert(ps.end(), pes.begin(), pes.end());
  }
  return ps;
}

class RecordingSinkManager : public CQMSRVSinkManager {
 public:
  RecordingSinkManager() : CQMSRVSinkManager(nullptr) {}
  int32_t DistributeTS(const uint8_t* data, int32_t length) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (length % 188 != 0) ++badRuns_;
    for (int32_t i = 0; i < length; i += 188) {
      if (data[i] != 0x47) ++badRuns_;
    }
    // packets_ is never emptied, so the PID comes from the first run of the whole test, not of
    // each round. It is 13 bits wide: bytes 42 01 after the sync byte would give 0x201.
    if (packets_.empty() && length >= 188) firstPid_ = ((data[1] & 0x1F) << 8) | data[2];
    packets_.insert(packets_.end(), data, data + length);
    return 1;
  }
  size_t Bytes() {
    std::lock_guard<std::mutex> guard(lock_);
    return packets_.size();
  }
  int BadRuns() {
    std::lock_guard<std::mutex> guard(lock_);
    return badRuns_;
  }
  int FirstPid() {
    std::lock_guard<std::mutex> guard(lock_);
    return firstPid_;
  }

 private:
  std::mutex lock_;
  std::vector<uint8_t> packets_;
  int badRuns_ = 0;
  int firstPid_ = -1;
};

bool AwaitStreaming(const SH& handler) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (handler.GetState() != SH::kStateStreaming) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(StreamHandlerConverterTest, ChannelsComeAndGoWhileTheHostDelivers) {
  DrainLog();
  FakeSource hub;
  hub.info = qm::test::MakeStreamInfo(kProgram, kPmtPid, kVideoPid, kAudioPid, 3, u"Quill One",
                                      u"Marsh Media");
  hub.streamInfoResult = 1;
  RecordingSinkManager sinks;
  SH handler;
  handler.Init(&hub, new CQMTSBDAConverter(), &sinks);

  std::atomic<bool> hostRunning{true};
  std::thread host([&] {
    // Each pack moves the SCR on by 1080000, with only a yield in between, so deliveries can
    // overlap the starts and stops below.
    for (int64_t scr = 0; hostRunning.load(); scr += 40 * kMs) {
      const std::vector<uint8_t> ps = Pack(scr);
      hub.CallAllProgramStreamFilters(ps.data(), static_cast<int32_t>(ps.size()));
      std::this_thread::yield();
    }
  });

  for (int round = 0; round < 10; ++round) {
    TuningParams tuning = QMDefaultTuningParams();
    tuning.frequency = 506000000 + 8000000 * round;
    handler.StartStreaming(&tuning);
    const bool streaming = AwaitStreaming(handler);
    EXPECT_TRUE(streaming) << "round " << round;
    // Leaving by break still reaches the join below; destroying a thread that is still joinable
    // would end the process.
    if (!streaming) {
      for (const auto& line : DrainLog()) ADD_FAILURE() << std::string(line.begin(), line.end());
      break;
    }
    handler.StopStreaming();
    ASSERT_EQ(handler.GetState(), SH::kStateIdle);
    // Stopped: the converter has left the hub, so nothing more reaches the sinks.
    const size_t bytes = sinks.Bytes();
    const std::vector<uint8_t> ps = Pack(0);
    hub.CallAllProgramStreamFilters(ps.data(), static_cast<int32_t>(ps.size()));
    // The host thread is still delivering here, so an equal count covers its packs as well as this
    // one.
    EXPECT_EQ(sinks.Bytes(), bytes);
    DrainLog();
  }
  // The host lambda uses hub and hostRunning by reference, so it has to end while both exist.
  hostRunning = false;
  host.join();
  handler.Term();

  EXPECT_GT(sinks.Bytes(), 0u);
  EXPECT_EQ(sinks.BadRuns(), 0);
  EXPECT_EQ(sinks.FirstPid(), 0x0000) << "a stream begins with the PAT";
  EXPECT_EQ(hub.GetPSFilterCount(), 0);
}

}  // namespace
