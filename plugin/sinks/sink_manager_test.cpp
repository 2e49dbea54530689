#include "plugin/sinks/sink_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/text/text.h"
#include "plugin/core/source_control_base.h"
#include "plugin/sinks/sink_test_support.h"
#include "quillmarsh/global_memory.h"
#include "quillmarsh/sink.h"

namespace {

using qm::platform::Utf8ToUtf16;
using qm::sinks_test::DrainLog;
using qm::sinks_test::HasLine;
using qm::sinks_test::kNoEntrySink;
using qm::sinks_test::kNoReleaseSink;
using qm::sinks_test::kNullSink;
using qm::sinks_test::kRecordingSink;
using qm::sinks_test::kThrowingSink;
using qm::sinks_test::SinkEntry;
using qm::sinks_test::SinkEvent;
using qm::sinks_test::SinkRecorder;
using qm::sinks_test::TempInstall;
using Names = std::vector<std::string>;

class FakeOwner : public CQMTUTunerCallbackSink {
 public:
  int32_t OnChannelChange(const TuningParams* tuning) override {
    std::lock_guard<std::mutex> guard(lock);
    requests.push_back(*tuning);
    return result;
  }
  std::mutex lock;
  int32_t result = 1;
  std::vector<TuningParams> requests;
};

class FakeSource : public CQMTSSourceControlBase {
 public:
  int32_t GetFrequencyList(std::vector<int32_t>* list, int32_t skipUnmapped) override {
    skipSeen.push_back(skipUnmapped);
    if (!listWorks) return 0;
    *list = skipUnmapped != 0 ? mapped : all;
    return 1;
  }
  int32_t GetChannelParams(int32_t frequency, std::u16string* name) override {
    const auto it = names.find(frequency);
    if (it == names.end()) return 0;
    *name = it->second;
    return 1;
  }
  bool listWorks = true;
  std::vector<int32_t> all, mapped;
  std::vector<int32_t> skipSeen;
  std::map<int32_t, std::u16string> names;
};

class SinkManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SinkRecorder::Get().Clear();
    DrainLog();
  }
  void TearDown() override { manager_.Term(); }

  IQMSRVSinkHostTunerControl* Tuner(const std::string& sink) {
    return reinterpret_cast<IQMSRVSinkHostTunerControl*>(
        SinkRecorder::Get().LastValue(sink, "start"));
  }
  IQMSRVSinkInitInfo* Info(const std::string& sink) {
    return reinterpret_cast<IQMSRVSinkInitInfo*>(SinkRecorder::Get().LastValue(sink, "init"));
  }
  std::u16string SinkDir(const std::string& sink) {
    return Utf8ToUtf16(install_.Dir()) + u"\\Sinks\\" + Utf8ToUtf16(sink);
  }
  void StartSinks(const Names& names) {
    std::vector<SinkEntry> entries;
    for (const std::string& name : names) entries.push_back({name, 1u, "Sink.so", kRecordingSink});
    install_.Write(entries);
    ASSERT_EQ(manager_.Init(&source_, 30000), 1);
    for (const std::string& name : names) {
      tuners_[name] = Tuner(name);
      ASSERT_NE(tuners_[name], nullptr) << name;
    }
    DrainLog();
  }

  TempInstall install_;
  FakeOwner owner_;
  FakeSource source_;
  CQMSRVSinkManager manager_{&owner_};
  std::map<std::string, IQMSRVSinkHostTunerControl*> tuners_;
};

TEST_F(SinkManagerTest, NoSinksInTheRegistry) {
  install_.Write({});
  EXPECT_EQ(manager_.Init(&source_, 1000), 1);
  const uint8_t packet[188] = {0x47};
  EXPECT_EQ(manager_.DistributeTS(packet, sizeof packet), 1);
  EXPECT_EQ(manager_.Term(), 1);
  const auto log = DrainLog();
  EXPECT_TRUE(HasLine(
      log, u"Error. CQMSRVSinkManager::Init. Source manager has not found any Quillmarsh sinks"));
  EXPECT_TRUE(HasLine(log, u"Info. CQMSRVSinkManager::Term(). Sink manager has terminated"));
  EXPECT_TRUE(SinkRecorder::Get().Events().empty());
}

// Every way a sink can fail to come up leaves it inert, logged, and cleaned up at Term.
TEST_F(SinkManagerTest, SinksThatFailToComeUp) {
  struct Case {
    const char* what;
    SinkEntry entry;
    bool withInstallPath;
    std::vector<std::u16string> initLines;  // besides "Initializing sink S"
    std::vector<std::u16string> termLines;
    Names unnamedEvents;  // events of the library before and after its Init (none here)
  } cases[] = {
      {"Active 0",
       {"S", 0u, "Sink.so", kRecordingSink},
       true,
       {u"Warning. CQMSRVSink::CQMSRVSink. Sink S is inactive. Skipping it..."},
       {},
       {}},
      {"no Active value",
       {"S", std::nullopt, "Sink.so", kRecordingSink},
       true,
       {u"Warning. CQMSRVSink::CQMSRVSink. Sink S is inactive. Skipping it..."},
       {},
       {}},
      {"no installation path",
       {"S", 1u, "Sink.so", kRecordingSink},
       false,
       {u"Error. CQMSRVSink::CQMSRVSink. Unable to retrieve sink Quillmarsh installation path"},
       {},
       {}},
      {"no SinkControl value",
       {"S", 1u, std::nullopt, nullptr},
       true,
       {u"Error. CQMSRVSink::CQMSRVSink. Unable to retrieve sink control DLL name from registry "
        u"(sink S)"},
       {},
       {}},
      {"DLL missing",
       {"S", 1u, "Absent.so", nullptr},
       true,
       {u"Error. CQMSRVSink::CQMSRVSink. Unable to load sink control DLL <dir>\\Absent.so"},
       {},
       {}},
      {"no QMSRV_DLLGetSinkControl",
       {"S", 1u, "Sink.so", kNoEntrySink},
       true,
       {u"Error. CQMSRVSink::CQMSRVSink. Unable to locate QMSRV_DLLGetSinkControl function in the "
        u"control DLL of the S sink"},
       {u"Info. CQMSRVSink::~CQMSRVSink(). Releasing control interface of sink S"},
       {"release", "unload"}},
      {"QMSRV_DLLGetSinkControl returns null",
       {"S", 1u, "Sink.so", kNullSink},
       true,
       {u"Error. CQMSRVSink::CQMSRVSink. NULL pointer has been returned from "
        u"QMSRV_DLLGetSinkControl function of the S sink"},
       {u"Info. CQMSRVSink::~CQMSRVSink(). Releasing control interface of sink S"},
       {"get", "release", "unload"}},
      {"both entry points throw",
       {"S", 1u, "Sink.so", kThrowingSink},
       true,
       {u"Error. CQMSRVSink::CQMSRVSink. An exception has happened while calling "
        u"QMSRV_DLLGetSinkControl function of the S sink",
        u"Error. CQMSRVSink::CQMSRVSink. NULL pointer has been returned from "
        u"QMSRV_DLLGetSinkControl function of the S sink"},
       {u"Error. CQMSRVSink::~CQMSRVSink. Unhandled exception while calling "
        u"QMSRV_DLLReleaseSinkControl DLL function of sink S"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SinkRecorder::Get().Clear();
    install_.Write({c.entry}, {}, c.withInstallPath);
    ASSERT_EQ(manager_.Init(&source_, 1000), 1);
    auto log = DrainLog();
    EXPECT_TRUE(HasLine(log, u"Info. CQMSRVSink::CQMSRVSink. Initializing sink S"));
    for (std::u16string line : c.initLines) {
      const size_t dir = line.find(u"<dir>");
      if (dir != line.npos) line.replace(dir, 5, SinkDir("S"));
      EXPECT_TRUE(HasLine(log, line)) << qm::platform::Utf16ToUtf8(line);
    }
    EXPECT_FALSE(
        HasLine(log, u"Info. CQMSRVSink::CQMSRVSink. Sink S was successfully initialized"));
    EXPECT_FALSE(HasLine(log, u"Info. CQMSRVSink::Start. Starting sink S"));

    const uint8_t packet[188] = {0x47};
    manager_.DistributeTS(packet, sizeof packet);
    EXPECT_EQ(manager_.Term(), 1);
    log = DrainLog();
    for (const std::u16string& line : c.termLines) {
      EXPECT_TRUE(HasLine(log, line)) << qm::platform::Utf16ToUtf8(line);
    }
    EXPECT_FALSE(HasLine(log, u"Info. CQMSRVSink::Stop(). Stopping sink S"));
    EXPECT_FALSE(HasLine(log, u"Info. CQMSRVSink::~CQMSRVSink(). Terminating sink S"));
    EXPECT_EQ(SinkRecorder::Get().EventsOf(""), c.unnamedEvents);
    // Released with null: the control the library never handed out.
    EXPECT_EQ(SinkRecorder::Get().LastValue("", "release"), 0);
    EXPECT_EQ(SinkRecorder::Get().TsBytes(""), 0);
  }
}

TEST_F(SinkManagerTest, LifeOfASinkAndTheHostInterfaces) {
  install_.Write({{"A", 1u, "Sink.so", kRecordingSink}});
  ASSERT_EQ(manager_.Init(&source_, 30000), 1);
  auto log = DrainLog();
  for (const char16_t* line :
       {u"Info. CQMSRVSinkManager::Init. Sink manager has found 1 sinks in registry. Performing "
        u"sink initialization",
        u"Info. CQMSRVSink::CQMSRVSink. Initializing sink A",
        u"Info. CQMSRVSink::CQMSRVSink. Sink A was successfully initialized",
        u"Info. CQMSRVSink::Start. Starting sink A"}) {
    EXPECT_TRUE(HasLine(log, line)) << qm::platform::Utf16ToUtf8(line);
  }
  EXPECT_EQ(SinkRecorder::Get().EventsOf(""), Names({"get"}));
  EXPECT_EQ(SinkRecorder::Get().EventsOf("A"), Names({"init", "start"}));

  // The C sink reached the host through the tables at the start of the host's objects.
  IQMSRVSinkInitInfo* info = Info("A");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(std::u16string(info->lpVtbl->GetHostVersion(info)), u"0.1.0.0");
  EXPECT_EQ(std::u16string(info->lpVtbl->GetSinkDirectory(info)), SinkDir("A"));
  EXPECT_EQ(std::u16string(info->lpVtbl->GetSinkRegistryKey(info)),
            u"SOFTWARE\\Quillmarsh\\Sinks\\A");
  EXPECT_EQ(info->lpVtbl->GetChannelChangeTimeout(info), 30000);
  IQMSRVLogging* writer = info->lpVtbl->GetLogWriter(info);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer->lpVtbl->Log(writer, QM_LOG_INFO, u"Info. HttpSink. Written by the sink"), 1);
  EXPECT_TRUE(HasLine(DrainLog(), u"Info. HttpSink. Written by the sink"));

  std::vector<uint8_t> packets(188 * 50, 0x47);
  EXPECT_EQ(manager_.DistributeTS(packets.data(), static_cast<int32_t>(packets.size())), 1);
  EXPECT_EQ(manager_.DistributeTS(packets.data(), 188), 1);
  EXPECT_EQ(SinkRecorder::Get().TsBytes("A"), 188 * 51);

  EXPECT_EQ(manager_.Term(), 1);
  log = DrainLog();
  for (const char16_t* line : {u"Info. CQMSRVSink::Stop(). Stopping sink A",
                               u"Info. CQMSRVSink::~CQMSRVSink(). Terminating sink A",
                               u"Info. CQMSRVSink::~CQMSRVSink(). Releasing control interface of "
                               u"sink A",
                               u"Info. CQMSRVSinkManager::Term(). Sink manager has terminated"}) {
    EXPECT_TRUE(HasLine(log, line)) << qm::platform::Utf16ToUtf8(line);
  }
  EXPECT_EQ(SinkRecorder::Get().EventsOf("A"), Names({"init", "start", "stop", "term", "release"}));
  EXPECT_EQ(SinkRecorder::Get().EventsOf(""), Names({"get", "unload"}));

  manager_.DistributeTS(packets.data(), 188);
  EXPECT_EQ(SinkRecorder::Get().TsBytes("A"), 188 * 51) << "nothing reaches a released sink";
}

// A library without QMSRV_DLLReleaseSinkControl is still terminated and unloaded.
TEST_F(SinkManagerTest, SinkWithoutReleaseExport) {
  install_.Write({{"S", 1u, "Sink.so", kNoReleaseSink}});
  ASSERT_EQ(manager_.Init(&source_, 1000), 1);
  EXPECT_TRUE(
      HasLine(DrainLog(), u"Info. CQMSRVSink::CQMSRVSink. Sink S was successfully initialized"));
  EXPECT_EQ(manager_.Term(), 1);
  const auto log = DrainLog();
  EXPECT_TRUE(HasLine(log, u"Info. CQMSRVSink::~CQMSRVSink(). Terminating sink S"));
  EXPECT_TRUE(HasLine(log,
                      u"Error. CQMSRVSink::~CQMSRVSink. Unable to locate "
                      u"QMSRV_DLLReleaseSinkControl function in contro DLL of sink S"));
  EXPECT_EQ(SinkRecorder::Get().EventsOf("S"), Names({"init", "start", "stop", "term"}));
  EXPECT_EQ(SinkRecorder::Get().EventsOf(""), Names({"get", "unload"}));
}

// Term stops every sink before it releases the first one.
TEST_F(SinkManagerTest, TermStopsAllSinksBeforeReleasingAny) {
  StartSinks({"A", "B"});
  manager_.Term();
  std::vector<std::string> order;
  for (const auto& e : SinkRecorder::Get().Events()) {
    if (e.event == "stop" || e.event == "release") order.push_back(e.event + " " + e.sink);
  }
  EXPECT_EQ(order, Names({"stop A", "stop B", "release A", "release B"}));
}

TEST_F(SinkManagerTest, ChannelChangeReachesTheOwnerAndTheOtherSinks) {
  struct Case {
    const char* what;
    int32_t ownerResult;
    int32_t frequency;
    bool othersNotified;
  } cases[] = {
      {"success", 1, 506000000, true},
      {"tuner released (frequency 0)", 1, 0, false},
      {"change failed", 0, 506000000, false},
  };
  StartSinks({"A", "B", "C"});
  for (const Case& c : cases) {
    for (const std::string requester : {"A", "C"}) {
      SCOPED_TRACE(std::string(c.what) + ", requested by " + requester);
      SinkRecorder::Get().Clear();
      owner_.requests.clear();
      owner_.result = c.ownerResult;
      const TuningParams request = {c.frequency, 0, 2, 1, 3, 4, 2, 1};
      IQMSRVSinkHostTunerControl* tuner = tuners_[requester];
      EXPECT_EQ(tuner->lpVtbl->ChangeChannel(tuner, &request), c.ownerResult);

      ASSERT_EQ(owner_.requests.size(), 1u);
      EXPECT_EQ(std::memcmp(&owner_.requests[0], &request, sizeof request), 0);
      for (const std::string sink : {"A", "B", "C"}) {
        const bool notified = c.othersNotified && sink != requester;
        EXPECT_EQ(SinkRecorder::Get().EventsOf(sink), notified ? Names({"channel"}) : Names())
            << sink;
        if (notified) {
          EXPECT_EQ(SinkRecorder::Get().LastValue(sink, "channel"), c.frequency);
        }
      }
      const std::u16string line = u"Info. CQMSRVSink::ChangeChannel. Sink " +
                                  Utf8ToUtf16(requester) +
                                  u" has requested channel change with frequency " +
                                  Utf8ToUtf16(std::to_string(c.frequency));
      EXPECT_TRUE(HasLine(DrainLog(), line));
    }
  }
}

TEST_F(SinkManagerTest, FrequencyListInGlobalMemory) {
  StartSinks({"A"});
  IQMSRVSinkHostTunerControl* tuner = tuners_["A"];
  source_.all = {506000000, 514000000, 522000000};
  source_.mapped = {514000000};

  struct Case {
    uint32_t mappedOnly;
    int32_t skipSeen;
    std::vector<int32_t> expected;
  } cases[] = {
      {0, 0, source_.all},
      {1, 1, source_.mapped},
      {0x100, 0, source_.all},  // only the low byte counts
      {0xFF01, 1, source_.mapped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mappedOnly);
    source_.skipSeen.clear();
    void* list = nullptr;
    int32_t count = -1;
    ASSERT_EQ(tuner->lpVtbl->GetFrequencyList(tuner, &list, &count, c.mappedOnly), 1);
    EXPECT_EQ(source_.skipSeen, std::vector<int32_t>({c.skipSeen}));
    ASSERT_EQ(count, static_cast<int32_t>(c.expected.size()));
    ASSERT_NE(list, nullptr);
    std::vector<int32_t> got(static_cast<size_t>(count));
    std::memcpy(got.data(), list, got.size() * sizeof(int32_t));
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(QMGlobalFree(list), nullptr);
  }

  // An empty map: count 0 and a zeroed block of ten bytes.
  source_.all.clear();
  void* list = nullptr;
  int32_t count = -1;
  ASSERT_EQ(tuner->lpVtbl->GetFrequencyList(tuner, &list, &count, 0), 1);
  EXPECT_EQ(count, 0);
  ASSERT_NE(list, nullptr);
  const uint8_t zeros[10] = {};
  EXPECT_EQ(std::memcmp(list, zeros, sizeof zeros), 0);
  EXPECT_EQ(QMGlobalFree(list), nullptr);

  // A failure at the source writes neither output.
  source_.listWorks = false;
  DrainLog();
  void* untouched = &count;
  count = 77;
  EXPECT_EQ(tuner->lpVtbl->GetFrequencyList(tuner, &untouched, &count, 1), 0);
  EXPECT_EQ(untouched, &count);
  EXPECT_EQ(count, 77);
  EXPECT_TRUE(HasLine(
      DrainLog(),
      u"Error. CQMSRVSink::GetFrequencyList. Request for frequency list has failed at source"));
}

TEST_F(SinkManagerTest, ChannelNames) {
  StartSinks({"A"});
  IQMSRVSinkHostTunerControl* tuner = tuners_["A"];
  source_.names = {{506000000, u"Das Erste HD"}, {514000000, std::u16string(300, u'x')}};
  QM_WCHAR buffer[QM_SINK_CHANNEL_NAME_UNITS];

  std::fill(std::begin(buffer), std::end(buffer), u'#');
  ASSERT_EQ(tuner->lpVtbl->GetChannelParams(tuner, 506000000, buffer), 1);
  EXPECT_EQ(std::u16string(buffer), u"Das Erste HD");
  EXPECT_EQ(buffer[13], u'#') << "nothing written past the terminator";

  // A name that does not fit is cut to 255 characters and terminated.
  ASSERT_EQ(tuner->lpVtbl->GetChannelParams(tuner, 514000000, buffer), 1);
  EXPECT_EQ(std::u16string(buffer), std::u16string(QM_SINK_CHANNEL_NAME_UNITS - 1, u'x'));

  std::fill(std::begin(buffer), std::end(buffer), u'#');
  DrainLog();
  EXPECT_EQ(tuner->lpVtbl->GetChannelParams(tuner, 1, buffer), 0);
  EXPECT_EQ(buffer[0], u'#');
  EXPECT_TRUE(HasLine(
      DrainLog(),
      u"Error. CQMSRVSink::GetChannelParams. Request for channel parameters has failed at source"));
}

// Deliveries run on their own threads right through Term: no sink hears data after its Stop,
// none is touched after its release (AddressSanitizer), and the gate is race-free
// (ThreadSanitizer). Several rounds, since each Init opens the gate again.
TEST_F(SinkManagerTest, TermNeverOverlapsDelivery) {
  constexpr int kRounds = 20;
  constexpr int kThreads = 4;
  std::vector<uint8_t> packets(188 * 50, 0x47);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    SinkRecorder::Get().Clear();
    StartSinks({"A", "B"});
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        while (!done.load()) manager_.DistributeTS(packets.data(), 188 * (1 + i));
      });
    }
    while (SinkRecorder::Get().TsBytes("A") == 0 || SinkRecorder::Get().TsBytes("B") == 0) {
      std::this_thread::yield();
    }
    EXPECT_EQ(manager_.Term(), 1);
    const int64_t afterTerm = SinkRecorder::Get().TsBytes("A") + SinkRecorder::Get().TsBytes("B");
    // Deliveries keep coming after Term; give them a few rounds to (not) arrive.
    for (int i = 0; i < 1000; ++i) manager_.DistributeTS(packets.data(), 188);
    done.store(true);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(SinkRecorder::Get().TsBytes("A") + SinkRecorder::Get().TsBytes("B"), afterTerm);
    EXPECT_EQ(SinkRecorder::Get().TsOutsideCalls(), 0);
    DrainLog();
  }
}

// A slow OnChannelChanged runs on the requesting sink's thread while the plug-in shuts down: no
// sink gets its Stop (and the sink map is not emptied under the notifying thread) until the
// notification has returned. The notification gives a faulty Term a generous moment in which
// its Stop calls would arrive.
TEST_F(SinkManagerTest, StopWaitsForANotificationInFlight) {
  StartSinks({"A", "B"});
  std::mutex m;
  std::condition_variable changed;
  bool notifying = false, stoppedDuringNotification = false;
  SinkRecorder::Get().SetHook([&](const SinkEvent& e) {
    std::unique_lock<std::mutex> lock(m);
    if (e.sink == "B" && e.event == "channel") {
      notifying = true;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(1), [&] { return stoppedDuringNotification; });
      notifying = false;
    } else if (e.event == "stop" && notifying) {
      stoppedDuringNotification = true;
      changed.notify_all();
    }
  });
  std::thread requester([&] {
    const TuningParams request = {506000000, 0, 2, 1, 3, 4, 2, 1};
    tuners_["A"]->lpVtbl->ChangeChannel(tuners_["A"], &request);
  });
  {
    std::unique_lock<std::mutex> lock(m);
    changed.wait(lock, [&] { return notifying; });
  }
  EXPECT_EQ(manager_.Term(), 1);
  requester.join();
  SinkRecorder::Get().SetHook(nullptr);
  EXPECT_FALSE(stoppedDuringNotification) << "a Stop ran while B's OnChannelChanged ran";
  EXPECT_EQ(SinkRecorder::Get().EventsOf("B"),
            Names({"init", "start", "channel", "stop", "term", "release"}));
}

// ChChangeTimeout + WaitForSignalTimeout saturates instead of wrapping in 32 bits.
TEST(SinkManagerTimeout, ChannelChangeTimeoutSaturates) {
  constexpr int32_t kLongest = std::numeric_limits<int32_t>::max();
  struct Case {
    uint32_t chChange, waitForSignal;
    int32_t expected;
  } cases[] = {
      {15000, 15000, 30000},
      {0, 0, 0},
      {4294967000u, 15000, kLongest},  // 4294967 s: wrapped to under 10 s before
      {0xFFFFFFFEu, 0xFFFFFFFEu, kLongest},
      {0x7FFFFFFEu, 1, kLongest},
      {0x7FFFFFFFu, 1, kLongest},
      {0x80000000u, 0, kLongest},  // once a negative number
      {1000000000u, 1000000000u, 2000000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.chChange) + " + " + std::to_string(c.waitForSignal));
    EXPECT_EQ(CQMSRVSinkManager::ChannelChangeTimeout(c.chChange, c.waitForSignal), c.expected);
  }
}

}  // namespace
