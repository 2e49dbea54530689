/*
 * Drives the stream handler through its states with a fake source, a fake converter and recording
 * sinks, and checks results, log lines, converter calls and delivered runs. The fixture gives each
 * test an initialised handler, and Reach walks it to a starting state by calling the transitions
 * directly under the lock. Tests of the wait thread go through StartStreaming instead and poll
 * with AwaitState. The source's streamInfoResult decides how far that thread gets: set to 1, it
 * lets the converter start. Tests drain the log just before the step whose lines they compare.
 */
#include "plugin/tuning/stream_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "plugin/sinks/sink_manager.h"
#include "plugin/tuning/tuning_test_support.h"

namespace {

using namespace qm::tuning_test;
namespace pf = qm::platform;
using SH = CQMTSStreamHandler;

// Records what reaches the sinks.
class RecordingSinkManager : public CQMSRVSinkManager {
 public:
  RecordingSinkManager() : CQMSRVSinkManager(nullptr) {}
  int32_t DistributeTS(const uint8_t* data, int32_t length) override {
    std::lock_guard<std::mutex> guard(lock_);
    runs_.push_back(length);
    // Reads the first byte unconditionally, so a run must not be empty. Entry n here belongs to
    // entry n of runs_.
    firstBytes_.push_back(data[0]);
    return 1;
  }
  // Returns a copy made under the lock, so a test can examine it while another thread is still
  // delivering.
  std::vector<int32_t> Runs() {
    std::lock_guard<std::mutex> guard(lock_);
    return runs_;
  }
  std::vector<uint8_t> FirstBytes() {
    std::lock_guard<std::mutex> guard(lock_);
    return firstBytes_;
  }

 private:
  std::mutex lock_;
  std::vector<int32_t> runs_;
  std::vector<uint8_t> firstBytes_;
};

// Waits (bounded) until the handler reaches a state the wait thread or a delivery moves it to.
bool AwaitState(const CQMTSStreamHandler& handler, int32_t state) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (handler.GetState() != state) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Frequency and transmission mode are set apart from the defaults so that a test can recognise
// this record when it comes out at the converter's Start.
TuningParams Tuning(int32_t frequency) {
  TuningParams t = QMDefaultTuningParams();
  t.frequency = frequency;
  t.transmissionMode = 1;
  return t;
}

// The 184 bytes not listed are zero by aggregate initialisation, which makes this one whole
// transport packet.
const uint8_t kPacket[188] = {0x47, 0x00, 0x11, 0x10};

class StreamHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DrainLog();
    source_.info.programNumber = 0x1234;
    handler_.Init(&source_, new FakeConverter(&counters_), &sinks_);
  }
  // Also runs after a test that has called Term itself, so Term must accept a second call.
  void TearDown() override { handler_.Term(); }

  // Brings the handler to `state` by its own transitions (the source withholds the stream
  // information, so the wait thread does not move it).
  void Reach(int32_t state) {
    pf::CriticalSectionGuard guard(handler_.Lock());
    const TuningParams tuning = Tuning(506000000);
    // The steps build on each other and expect the handler to be Idle on entry. Reach(3) makes the
    // first two transitions and skips the third; Reach(1) makes none and only checks the state.
    if (state >= SH::kStateWaitingLock) {
      ASSERT_EQ(handler_.SwitchToWaitingForLockState(tuning), 1);
    }
    if (state >= SH::kStateWaitingSignal) {
      ASSERT_EQ(handler_.SwitchToWaitingForSignalState(source_.info), 1);
    }
    if (state >= SH::kStateStreaming) {
      ASSERT_EQ(handler_.SwitchToStreamingState(), 1);
    }
    ASSERT_EQ(handler_.GetState(), state);
  }

  FakeSource source_;
  // The counters live in the fixture, not in the converter, so they can still be read after Term
  // has destroyed it. The handler is declared last and therefore destroyed first, before the
  // source and sinks it points to.
  FakeConverter::Counters counters_;
  RecordingSinkManager sinks_;
  CQMTSStreamHandler handler_;
};

TEST_F(StreamHandlerTest, InitHandsTheConverterItsOutputAndHub) {
  EXPECT_EQ(handler_.GetState(), SH::kStateIdle);
  EXPECT_EQ(counters_.inits.load(), 1);
}

// Every cell of the transition table: result, resulting state, message, converter calls.
TEST_F(StreamHandlerTest, TransitionTable) {
  enum Op { kLock, kSignal, kStream, kIdle };
  struct Case {
    int32_t from;
    Op op;
    int32_t result;
    int32_t to;
    const char16_t* message;  // nullptr: nothing logged
    int starts, stops;        // converter calls made by the operation
  };
  // Four states by four operations give 16 rows; state 0 is tested after Term instead. The texts
  // are compared literally and do not follow one pattern: from Streaming, the refused kLock says
  // "Waiting" without "Lock".
  const Case cases[] = {
      {1, kLock, 1, 2, nullptr, 0, 0},
      {1, kSignal, 0, 1,
       u"Error. CQMTSStreamHandler::SwitchToWaitingForSignalState. Direct transition from Idle to "
       u"Waiting Signal is not supported",
       0, 0},
      {1, kStream, 0, 1,
       u"Error. CQMTSStreamHandler::SwitchToStreamingState. Direct transition from Idle to "
       u"Streaming is not supported",
       0, 0},
      {1, kIdle, 1, 1, nullptr, 0, 0},
      {2, kLock, 0, 2,
       u"Error. CQMTSStreamHandler::SwitchToWaitingForLockState. Direct transition from Waiting "
       u"Lock to Waiting Lock is not supported",
       0, 0},
      {2, kSignal, 1, 3, nullptr, 1, 0},
      {2, kStream, 0, 2,
       u"Error. CQMTSStreamHandler::SwitchToStreamingState. Direct transition from Waiting Lock "
       u"to Streaming is not supported",
       0, 0},
      {2, kIdle, 1, 1, nullptr, 0, 0},  // the converter was never started: no Stop
      {3, kLock, 0, 3,
       u"Error. CQMTSStreamHandler::SwitchToWaitingForLockState. Direct transition from Waiting "
       u"Signal to Waiting Lock is not supported",
       0, 0},
      {3, kSignal, 0, 3,
       u"Error. CQMTSStreamHandler::SwitchToWaitingForSignalState. Direct transition from "
       u"Waiting Signal to Waiting Signal is not supported",
       0, 0},
      {3, kStream, 1, 4,
       u"Info. CQMTSStreamHandler::SwitchToStreamingState. Actual streaming is started", 0, 0},
      {3, kIdle, 1, 1, nullptr, 0, 1},
      {4, kLock, 0, 4,
       u"Error. CQMTSStreamHandler::SwitchToWaitingForLockState. Direct transition from "
       u"Streaming to Waiting is not supported",
       0, 0},
      {4, kSignal, 0, 4,
       u"Error. CQMTSStreamHandler::SwitchToWaitingForSignalState. Direct transition from "
       u"Streaming to Waiting Signal is not supported",
       0, 0},
      {4, kStream, 0, 4,
       u"Error. CQMTSStreamHandler::SwitchToStreamingState. Direct transition from Streaming to "
       u"Streaming is not supported",
       0, 0},
      {4, kIdle, 1, 1, nullptr, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "from " << c.from << " op " << c.op);
    {
      // Takes the handler back to Idle from wherever the previous row left it, as Reach requires.
      // The scope ends before Reach, which enters the lock itself.
      pf::CriticalSectionGuard guard(handler_.Lock());
      handler_.SwitchToIdleState();
    }
    Reach(c.from);
    // Drained after Reach, because reaching Streaming logs a line of its own.
    DrainLog();
    // The counters run on across rows and Reach adds to them, so only differences count. For the
    // row from 3 with kIdle, Reach makes one start beforehand; the operation then adds no start
    // and one stop.
    const int starts = counters_.starts.load(), stops = counters_.stops.load();
    int32_t result = -1;
    {
      pf::CriticalSectionGuard guard(handler_.Lock());
      switch (c.op) {
        case kLock:
          result = handler_.SwitchToWaitingForLockState(Tuning(1));
          break;
        case kSignal:
          result = handler_.SwitchToWaitingForSignalState(source_.info);
          break;
        case kStream:
          result = handler_.SwitchToStreamingState();
          break;
        case kIdle:
          result = handler_.SwitchToIdleState();
          break;
      }
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(handler_.GetState(), c.to);
    const auto log = DrainLog();
    if (c.message == nullptr) {
      EXPECT_TRUE(log.empty()) << "unexpected log line";
    } else {
      // Compares the whole log, so a second line fails the row just as a wrong text does.
      EXPECT_EQ(log, std::vector<std::u16string>{c.message});
    }
    EXPECT_EQ(counters_.starts.load() - starts, c.starts);
    EXPECT_EQ(counters_.stops.load() - stops, c.stops);
  }
}

// The return value cannot show the refusal, so the state and the log are checked. A caller that
// wants another channel has to stop first.
TEST_F(StreamHandlerTest, StartStreamingWhileStreamingIsRefusedButReturnsOne) {
  Reach(SH::kStateStreaming);
  DrainLog();
  const TuningParams tuning = Tuning(698000000);
  EXPECT_EQ(handler_.StartStreaming(&tuning), 1);
  EXPECT_EQ(handler_.GetState(), SH::kStateStreaming);
  EXPECT_EQ(DrainLog(), std::vector<std::u16string>{
                            u"Error. CQMTSStreamHandler::SwitchToWaitingForLockState. Direct "
                            u"transition from Streaming to Waiting is not supported"});
}

TEST_F(StreamHandlerTest, StopStreamingInIdleLogsAndChangesNothing) {
  EXPECT_EQ(handler_.StopStreaming(), 1);
  EXPECT_EQ(handler_.GetState(), SH::kStateIdle);
  EXPECT_EQ(counters_.stops.load(), 0);
  // The transition from Idle to Idle is silent, as the table shows, so this line comes from
  // StopStreaming itself.
  EXPECT_EQ(DrainLog(), std::vector<std::u16string>{
                            u"Info. CQMTSStreamHandler::StopStreaming. Streaming is stopped"});
}

// The wait thread polls the source and starts the converter with its answer and the tuning.
TEST_F(StreamHandlerTest, WaitThreadStartsConverterOnceStreamInfoArrives) {
  const TuningParams tuning = Tuning(522000000);
  handler_.StartStreaming(&tuning);
  EXPECT_EQ(handler_.GetState(), SH::kStateWaitingLock);
  // Set only after the Waiting Lock check; earlier, the wait thread could already have moved the
  // state on.
  source_.streamInfoResult = 1;
  ASSERT_TRUE(AwaitState(handler_, SH::kStateWaitingSignal));
  EXPECT_EQ(counters_.starts.load(), 1);
  EXPECT_EQ(counters_.startProgram, 0x1234);
  EXPECT_EQ(counters_.startTuning.frequency, 522000000);
  EXPECT_EQ(counters_.startTuning.transmissionMode, 1);
}

TEST_F(StreamHandlerTest, FirstPacketSwitchesToStreamingAndIsPassedOn) {
  handler_.OnDataReady(kPacket, 188);  // Idle: dropped
  Reach(SH::kStateWaitingSignal);
  handler_.OnStuffingReady(10);  // Waiting Signal: dropped, no transition
  EXPECT_EQ(handler_.GetState(), SH::kStateWaitingSignal);
  // Still empty, which shows that both the packet in Idle and the stuffing were dropped.
  EXPECT_TRUE(sinks_.Runs().empty());
  EXPECT_EQ(handler_.OnDataReady(kPacket, 188), 1);
  EXPECT_EQ(handler_.GetState(), SH::kStateStreaming);
  EXPECT_EQ(sinks_.Runs(), std::vector<int32_t>{188});
}

TEST_F(StreamHandlerTest, StuffingWhileStreamingGoesOutInRunsOfFifty) {
  Reach(SH::kStateStreaming);
  handler_.OnStuffingReady(120);
  handler_.OnStuffingReady(0);
  // 120 packets go out as 50, 50 and 20, that is 9400, 9400 and 3760 bytes. The call with 0 adds
  // no run.
  EXPECT_EQ(sinks_.Runs(), (std::vector<int32_t>{50 * 188, 50 * 188, 20 * 188}));
  for (uint8_t b : sinks_.FirstBytes()) EXPECT_EQ(b, 0x47);
}

// A delivery in Waiting Signal while another thread holds the lock does not wait for it (that
// thread may be stopping the converter, which waits for the delivery): it switches to Streaming
// on its own and the packet is passed on.
TEST_F(StreamHandlerTest, DeliveryDoesNotWaitForHeldLock) {
  Reach(SH::kStateWaitingSignal);
  DrainLog();
  {
    pf::CriticalSectionGuard guard(handler_.Lock());
    // The delivery needs a thread of its own, since the lock must be held by another thread. The
    // async policy forces that; a deferred call would not run until get.
    auto delivery =
        std::async(std::launch::async, [&] { return handler_.OnDataReady(kPacket, 188); });
    ASSERT_EQ(delivery.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(delivery.get(), 1);
    // Checked while this thread still holds the lock, so the switch cannot have waited for it.
    EXPECT_EQ(handler_.GetState(), SH::kStateStreaming);
  }
  EXPECT_EQ(sinks_.Runs(), std::vector<int32_t>{188});
  EXPECT_EQ(DrainLog(),
            std::vector<std::u16string>{
                u"Info. CQMTSStreamHandler::SwitchToStreamingState. Actual streaming is started"});
}

// Stop and restart while the converter's own thread delivers: Stop (under the handler's lock)
// waits for that thread, which must never wait for the lock. Run under ThreadSanitizer.
TEST_F(StreamHandlerTest, StopWhileConverterDeliversNeverDeadlocks) {
  counters_.deliverWhileStarted = true;
  source_.streamInfoResult = 1;
  for (int round = 0; round < 20; ++round) {
    const TuningParams tuning = Tuning(506000000 + round);
    handler_.StartStreaming(&tuning);
    // Even rounds stop a running stream. Odd rounds stop at once, wherever the wait thread has got
    // to, so the converter may not have been started yet.
    if (round % 2 == 0) {
      ASSERT_TRUE(AwaitState(handler_, SH::kStateStreaming));
    }
    handler_.StopStreaming();
    EXPECT_EQ(handler_.GetState(), SH::kStateIdle);
  }
  // Holds however the odd rounds went: a converter that was not started is not stopped either.
  EXPECT_EQ(counters_.starts.load(), counters_.stops.load());
  EXPECT_GT(sinks_.Runs().size(), 0u);
  DrainLog();
}

TEST_F(StreamHandlerTest, TermStopsConverterAndLeavesEveryTransitionUnknown) {
  Reach(SH::kStateStreaming);
  EXPECT_EQ(handler_.Term(), 1);
  EXPECT_EQ(counters_.stops.load(), 1);
  EXPECT_EQ(counters_.terms.load(), 1);
  EXPECT_EQ(counters_.destroyed.load(), 1);
  EXPECT_EQ(handler_.GetState(), SH::kStateNotInitialised);
  DrainLog();
  pf::CriticalSectionGuard guard(handler_.Lock());
  EXPECT_EQ(handler_.SwitchToWaitingForLockState(Tuning(1)), 0);
  EXPECT_EQ(handler_.SwitchToWaitingForSignalState(source_.info), 0);
  EXPECT_EQ(handler_.SwitchToStreamingState(), 0);
  // Refused like the others but without a message, hence three log lines for four calls.
  EXPECT_EQ(handler_.SwitchToIdleState(), 0);
  EXPECT_EQ(DrainLog(),
            (std::vector<std::u16string>{
                u"Error. CQMTSStreamHandler::SwitchToWaitingForLockState. Unknown state 0",
                u"Error. CQMTSStreamHandler::SwitchToWaitingForSignalState. Unknown state 0",
                u"Error. CQMTSStreamHandler::SwitchToStreamingState. Unknown state 0"}));
  handler_.OnDataReady(kPacket, 188);
  // Reach got to Streaming by direct transitions without a delivery, so any run here could only
  // come from the packet after Term.
  EXPECT_TRUE(sinks_.Runs().empty());
}

TEST(StreamHandlerWithoutConverterTest, RequestsAreRefusedWithAReason) {
  DrainLog();
  FakeSource source;
  // The stream information is available from the start, so its absence cannot be what keeps the
  // handler in Idle.
  source.streamInfoResult = 1;
  RecordingSinkManager sinks;
  CQMTSStreamHandler handler;
  handler.Init(&source, nullptr, &sinks);
  const TuningParams tuning = Tuning(506000000);
  EXPECT_EQ(handler.StartStreaming(&tuning), 1);
  EXPECT_EQ(handler.GetState(), SH::kStateIdle);
  const auto log = DrainLog();
  // Counts this one message instead of comparing the whole log, so other lines may appear beside
  // it.
  EXPECT_EQ(CountLines(log,
                       u"Error. CQMTSStreamHandler::SwitchToWaitingForLockState. No "
                       u"converter is available. Streaming cannot start"),
            1);
  handler.StopStreaming();
  EXPECT_EQ(handler.Term(), 1);
}

}  // namespace
