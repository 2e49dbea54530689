#include "plugin/epg/epg_processor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "platform/text/text.h"
#include "plugin/epg/eit_test_support.h"
#include "plugin/epg/epg_callback_handler.h"
#include "plugin/epg/epg_parser_assembly.h"
#include "plugin/epg/epg_test_support.h"
#include "tests/support/await.h"

namespace {

using qm::test_support::Await;
using namespace qm::epg_test;
using Clock = std::chrono::steady_clock;
using Processor = CQMTSEPGProcessor;

// A gate a test opens; whoever passes it waits until then.
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> l(m_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool Waiting() {
    std::lock_guard<std::mutex> l(m_);
    return waiting_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false, waiting_ = false;
};

// An EIT section of service sid whose byte 14 tells the fake assembly what to answer.
std::vector<uint8_t> Section(uint16_t sid, uint8_t answer, uint8_t tag = 0) {
  std::vector<uint8_t> s = {0x50,
                            0xF0,
                            0x0F,
                            static_cast<uint8_t>(sid >> 8),
                            static_cast<uint8_t>(sid),
                            0xC1,
                            0,
                            0,
                            0x00,
                            0x04,
                            0x20,
                            0xFA,
                            0,
                            0x50,
                            answer,
                            tag,
                            0,
                            0};
  return s;
}

// Answers AddSection with byte 14 of the section (0, 1, 2); byte 15 = 1 marks the section that
// makes the whole channel complete. Listings are "<tv>SID</tv>".
class FakeAssembly : public IQMTSEPGAssembly {
 public:
  Gate* holdAdd = nullptr;    // AddSection waits here
  bool blockListing = false;  // GetEPGData runs until stop
  std::atomic<int> added{0};
  std::atomic<int> resets{0};
  std::atomic<bool> completed{false};

  int32_t AddSection(const uint8_t* s, int32_t) override {
    if (holdAdd) holdAdd->Pass();
    ++added;
    if (s[15] == 1) completed = true;
    return s[14];
  }
  bool IsCompleted() override { return completed.load(); }
  std::optional<std::u16string> GetEPGData(const EPGServiceKey& key, const EPGServiceInfo&,
                                           const std::atomic<int32_t>& stop) override {
    while (blockListing && stop.load() == 0) std::this_thread::yield();
    if (stop.load() != 0) return std::nullopt;
    return u"<tv>" + std::u16string(1, static_cast<char16_t>(u'0' + key.serviceId % 10)) + u"</tv>";
  }
  void Reset() override { ++resets; }
};

// Every handler call, in order.
class RecordingHandler : public CQMTSSourceEPGHandlerBase {
 public:
  Gate* holdListing = nullptr;
  int32_t NoEPGData() override {
    Add("nodata");
    return 1;
  }
  int32_t OnEPGScheduleData(int32_t frequency, const char16_t* listing, int32_t length) override {
    if (holdListing) holdListing->Pass();
    Add("listing " + std::to_string(frequency) + " " +
        std::string(listing, listing + length).substr(4, 1));
    return 1;
  }
  int32_t EPGParsingCompleted() override {
    Add("completed");
    return 1;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> l(m_);
    return calls_;
  }

 private:
  void Add(std::string s) {
    std::lock_guard<std::mutex> l(m_);
    calls_.push_back(std::move(s));
  }
  std::mutex m_;
  std::vector<std::string> calls_;
};

// Services 1 to 3 are mapped to 100 + SID; others are not.
class MappedProcessor : public Processor {
 public:
  using Processor::Processor;

 protected:
  Lookup ServiceLookup() override {
    return [](const EPGServiceKey& key, EPGServiceInfo& info) {
      if (key.serviceId < 1 || key.serviceId > 3 || key.originalNetworkId != 0x20FA ||
          key.transportStreamId != 4)
        return 0;
      info.frequency = 100 + key.serviceId;
      info.displayName = u"Channel";
      return 1;
    };
  }
};

class EPGProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DrainLog();
    auto assembly = std::make_unique<FakeAssembly>();
    assembly_ = assembly.get();
    processor_ = std::make_unique<MappedProcessor>(&settings_, std::move(assembly));
  }
  void TearDown() override {
    processor_.reset();
    DrainLog();
  }
  void Add(const std::vector<uint8_t>& s) {
    processor_->AddEPGSection(s.data(), static_cast<int32_t>(s.size()));
  }

  FakeEPGSettings settings_;
  FakeAssembly* assembly_ = nullptr;
  RecordingHandler handler_;
  std::unique_ptr<Processor> processor_;
};

const std::u16string kOverflow =
    u"Warning. CQMTSEPGProcessor::AddEPGSection. EIT queue overflow. Dropping packet...";

TEST_F(EPGProcessorTest, QueueHoldsSixtyFourSectionsAndStopFreesThem) {
  const auto s = Section(1, 1);
  for (int i = 0; i < 64; ++i)
    ASSERT_EQ(processor_->AddEPGSection(s.data(), static_cast<int32_t>(s.size())), 1) << i;
  EXPECT_EQ(CountLines(DrainLog(), kOverflow), 0);
  EXPECT_EQ(processor_->AddEPGSection(s.data(), static_cast<int32_t>(s.size())), 0);
  EXPECT_EQ(CountLines(DrainLog(), kOverflow), 1);
  EXPECT_EQ(processor_->QueuedSections(), 64u);
  EXPECT_EQ(processor_->StopEPGProcessing(), 1);
  EXPECT_EQ(processor_->QueuedSections(), 0u);
}

TEST_F(EPGProcessorTest, ChannelWithoutScheduleHearsNoDataOnce) {
  settings_.noDataTimeout = 20;
  processor_->StartEPGProcessing(&handler_);
  Add(Section(1, 0));  // present/following: not taken, not data
  ASSERT_TRUE(Await([&] { return !handler_.Calls().empty(); }));
  processor_->StopEPGProcessing();
  EXPECT_EQ(handler_.Calls(), std::vector<std::string>{"nodata"});
  EXPECT_EQ(assembly_->added.load(), 1);
}

TEST_F(EPGProcessorTest, StoredSectionStopsTheNoDataTimer) {
  settings_.noDataTimeout = 60000;
  processor_->StartEPGProcessing(&handler_);
  EXPECT_TRUE(processor_->NoDataTimerPending());
  Add(Section(1, 0));
  ASSERT_TRUE(Await([&] { return assembly_->added.load() == 1; }));
  EXPECT_TRUE(processor_->NoDataTimerPending());  // a rejected section is no data
  Add(Section(1, 1));
  ASSERT_TRUE(Await([&] { return !processor_->NoDataTimerPending(); }));
}

// Listings in completion order, unmapped services skipped, the end marker last.
TEST_F(EPGProcessorTest, ListingsInCompletionOrderThenCompleted) {
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> sections;
    std::vector<std::string> calls;
  } cases[] = {
      {"two services",
       {Section(2, 1), Section(1, 1), Section(2, 2), Section(1, 2, 1)},
       {"listing 102 2", "listing 101 1", "completed"}},
      {"unmapped services complete without listings",
       {Section(7, 2), Section(8, 2, 1)},
       {"completed"}},
      {"a repeated section after completion changes nothing",
       {Section(3, 2, 1), Section(3, 0)},
       {"listing 103 3", "completed"}},
      {"the channel becomes whole on a repetition that completes no service",
       {Section(1, 2), Section(2, 1), Section(2, 2), Section(1, 0, 1)},
       {"listing 101 1", "listing 102 2", "completed"}},
      {"the end marker goes out once, however many sections follow",
       {Section(1, 2, 1), Section(1, 0, 1), Section(2, 2, 1)},
       {"listing 101 1", "completed", "listing 102 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto assembly = std::make_unique<FakeAssembly>();
    FakeAssembly* a = assembly.get();
    MappedProcessor processor(&settings_, std::move(assembly));
    RecordingHandler handler;
    processor.StartEPGProcessing(&handler);
    for (const auto& s : c.sections)
      processor.AddEPGSection(s.data(), static_cast<int32_t>(s.size()));
    // As many calls as expected; a wrong, missing or misplaced one shows in the comparison.
    ASSERT_TRUE(Await([&] { return handler.Calls().size() >= c.calls.size(); }));
    ASSERT_TRUE(Await([&] { return a->added.load() == static_cast<int>(c.sections.size()); }));
    processor.StopEPGProcessing();
    EXPECT_EQ(handler.Calls(), c.calls);
    EXPECT_EQ(a->resets.load(), 2);  // at start and at stop
  }
}

TEST_F(EPGProcessorTest, BareProcessorMakesNoListings) {
  auto assembly = std::make_unique<FakeAssembly>();
  Processor processor(&settings_, std::move(assembly));
  EPGServiceInfo info;
  const EPGServiceKey key{0x20FA, 4, 1};
  EXPECT_EQ(processor.GetServiceInfo(&key, &info), 0);
  processor.StartEPGProcessing(&handler_);
  const auto s = Section(1, 2, 1);
  processor.AddEPGSection(s.data(), static_cast<int32_t>(s.size()));
  ASSERT_TRUE(Await([&] { return !handler_.Calls().empty(); }));
  processor.StopEPGProcessing();
  EXPECT_EQ(handler_.Calls(), std::vector<std::string>{"completed"});
}

// A stop while a listing is being made aborts it; the handler hears nothing more.
TEST_F(EPGProcessorTest, StopAbortsAListingInProgress) {
  assembly_->blockListing = true;
  processor_->StartEPGProcessing(&handler_);
  Add(Section(1, 2, 1));
  ASSERT_TRUE(Await([&] { return assembly_->added.load() == 1; }));
  const auto before = Clock::now();
  processor_->StopEPGProcessing();
  EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(Processor::kStopLimitMs));
  EXPECT_TRUE(handler_.Calls().empty());
  EXPECT_EQ(CountLines(DrainLog(),
                       u"Error. CQMTSEPGProcessor::StopEPGProcessing. Timeout waiting for EPG "
                       u"parser thread to finish. Killing the thread"),
            0);
}

// A worker held past the stop limit is logged and left to end by itself; the processor is
// deleted at once, and the state the worker uses lives until the worker ends.
TEST_F(EPGProcessorTest, WorkerHeldPastTheStopLimitIsLeftToEndByItself) {
  struct Case {
    const char* what;
    bool holdParser;
    const char16_t* line;
  } cases[] = {
      {"EPG parser thread inside the handler", true,
       u"Error. CQMTSEPGProcessor::StopEPGProcessing. Timeout waiting for EPG parser thread to "
       u"finish. Killing the thread"},
      {"EIT processor thread inside the assembly", false,
       u"Error. CQMTSEPGProcessor::StopEPGProcessing. Timeout waiting for EIT processor thread to "
       u"finish. Killing the thread"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Gate gate;
    auto assembly = std::make_unique<FakeAssembly>();
    if (!c.holdParser) assembly->holdAdd = &gate;
    RecordingHandler handler;  // outlives the held worker
    if (c.holdParser) handler.holdListing = &gate;
    auto processor = std::make_unique<MappedProcessor>(&settings_, std::move(assembly));
    processor->SetStopLimitForTesting(50);
    processor->StartEPGProcessing(&handler);
    const auto s = Section(1, 2, 1);
    for (int i = 0; i < 3; ++i) processor->AddEPGSection(s.data(), static_cast<int32_t>(s.size()));
    ASSERT_TRUE(Await([&] { return gate.Waiting(); }));
    const std::weak_ptr<void> state = processor->WorkerStateForTesting();
    DrainLog();
    EXPECT_EQ(processor->StopEPGProcessing(), 1);
    EXPECT_EQ(CountLines(DrainLog(), c.line), 1);
    processor.reset();
    EXPECT_FALSE(state.expired());  // the held worker keeps it
    gate.Open();
    ASSERT_TRUE(Await([&] { return state.expired(); }));
    // The released parser thread saw the stop flag: no call after its listing.
    const auto calls = handler.Calls();
    EXPECT_LE(calls.size(), 1u);
  }
}

// The scan's handler, owned by a shared pointer and dropped once the processor has stopped,
// while the parser thread is still inside its listing write (a hung share): the abandoned
// worker keeps the handler alive, finishes its write into it, and frees it when it leaves.
TEST_F(EPGProcessorTest, AbandonedWorkerKeepsASharedHandlerAliveUntilItLeaves) {
  // The listing write blocks until the gate opens, then writes the file.
  class BlockingWriteHandler : public CQMTUEPGCallbackHandler {
   public:
    BlockingWriteHandler(CQMGELibSettings* settings, Gate* gate)
        : CQMTUEPGCallbackHandler(settings), gate_(gate) {}
    int32_t OnEPGScheduleData(int32_t frequency, const char16_t* listing, int32_t length) override {
      gate_->Pass();
      return CQMTUEPGCallbackHandler::OnEPGScheduleData(frequency, listing, length);
    }

   private:
    Gate* gate_;
  };
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("qm-epg-abandon-" + std::to_string(qm::platform::GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  settings_.listingsDir = qm::platform::Utf8ToUtf16(dir.string());
  Gate gate;
  auto handler = std::make_shared<BlockingWriteHandler>(&settings_, &gate);
  auto processor = std::make_unique<MappedProcessor>(&settings_, std::make_unique<FakeAssembly>());
  processor->SetStopLimitForTesting(50);
  processor->StartEPGProcessing(handler.get());
  const auto s = Section(1, 2, 1);
  processor->AddEPGSection(s.data(), static_cast<int32_t>(s.size()));
  ASSERT_TRUE(Await([&] { return gate.Waiting(); }));

  // What the scan does: stop (the worker is abandoned), read the handled frequencies, let go.
  EXPECT_EQ(processor->StopEPGProcessing(), 1);
  EXPECT_TRUE(handler->GetWrittenFrequencies().empty());
  const std::weak_ptr<CQMTUEPGCallbackHandler> alive = handler;
  handler.reset();
  processor.reset();
  EXPECT_FALSE(alive.expired()) << "the abandoned worker is still inside the handler";

  gate.Open();
  EXPECT_TRUE(Await([&] { return alive.expired(); })) << "freed once the worker has left";
  EXPECT_TRUE(std::filesystem::exists(dir / "101.xml"));
  std::filesystem::remove_all(dir);
  DrainLog();
}

// With the EIT schedule parser as its assembly: each service's listing once its schedule is
// complete, in completion order, then the end once the schedule has come round again;
// present/following tables are no guide data.
TEST_F(EPGProcessorTest, ParserAssemblyTurnsSchedulesIntoListings) {
  settings_.noDataTimeout = 60000;
  MappedProcessor processor(&settings_, std::make_unique<CQMTSEPGParserAssembly>());
  RecordingHandler handler;
  processor.StartEPGProcessing(&handler);
  epg_test::Section presentFollowing;
  presentFollowing.tableId = 0x4E;
  presentFollowing.serviceId = 1;
  // Two sections per service; service 2 completes first, service 1 completes the channel.
  std::vector<epg_test::Section> sections(4);
  const uint16_t order[] = {2, 1, 2, 1};
  for (int i = 0; i < 4; ++i) {
    sections[i].serviceId = order[i];
    sections[i].sectionNumber = static_cast<uint8_t>(i / 2);
    sections[i].lastSectionNumber = 1;
    sections[i].segmentLastSectionNumber = 1;
    sections[i].events = {{static_cast<uint16_t>(i + 1),
                           {0xC0, 0x79, 0x12, 0x45, 0x00},
                           {0x01, 0x30, 0x00},
                           {epg_test::ShortEventDescriptor("eng", "News", "")}}};
  }
  sections.insert(sections.begin(), presentFollowing);
  sections.push_back(sections[1]);  // the carousel comes round
  for (const auto& section : sections) {
    const epg_test::Bytes bytes = epg_test::Build(section);
    processor.AddEPGSection(bytes.data(), static_cast<int32_t>(bytes.size()));
    if (section.tableId == 0x4E) {
      ASSERT_TRUE(Await([&] { return processor.QueuedSections() == 0; }));
      EXPECT_TRUE(processor.NoDataTimerPending());
    }
  }
  ASSERT_TRUE(Await([&] {
    const auto calls = handler.Calls();
    return !calls.empty() && calls.back() == "completed";
  }));
  processor.StopEPGProcessing();
  // The listings' text begins "<?xml": RecordingHandler keeps its fifth character.
  EXPECT_EQ(handler.Calls(),
            (std::vector<std::string>{"listing 102 l", "listing 101 l", "completed"}));
  EXPECT_FALSE(processor.NoDataTimerPending());
}

// A burst larger than the queue loses its excess; the schedule's next repetition brings the lost
// sections again and the service completes, so overflow delays a channel but never loses it.
TEST_F(EPGProcessorTest, SectionsDroppedByAFullQueueComeWithTheNextRepetition) {
  settings_.noDataTimeout = 60000;
  MappedProcessor processor(&settings_, std::make_unique<CQMTSEPGParserAssembly>());
  RecordingHandler handler;
  // One table of nine full segments: 72 sections, more than the queue holds.
  std::vector<epg_test::Bytes> round;
  for (int n = 0; n < 72; ++n) {
    epg_test::Section section;
    section.serviceId = 1;
    section.sectionNumber = static_cast<uint8_t>(n);
    section.lastSectionNumber = 71;
    section.segmentLastSectionNumber = static_cast<uint8_t>(n / 8 * 8 + 7);
    section.events = {{static_cast<uint16_t>(n + 1),
                       {0xC0, 0x79, 0x12, 0x45, 0x00},
                       {0x00, 0x15, 0x00},
                       {epg_test::ShortEventDescriptor("eng", "News", "")}}};
    round.push_back(epg_test::Build(section));
  }
  // The first repetition arrives while no worker drains the queue: the last eight are dropped.
  int dropped = 0;
  for (const auto& bytes : round)
    dropped += processor.AddEPGSection(bytes.data(), static_cast<int32_t>(bytes.size())) == 0;
  EXPECT_EQ(dropped, 8);
  EXPECT_EQ(CountLines(DrainLog(), kOverflow), 8);
  processor.StartEPGProcessing(&handler);
  ASSERT_TRUE(Await([&] { return processor.QueuedSections() == 0; }));
  EXPECT_TRUE(handler.Calls().empty()) << "complete without the dropped sections";
  // The next repetition, paced as a section filter delivers it, fills the gaps.
  for (const auto& bytes : round) {
    ASSERT_TRUE(Await([&] { return processor.QueuedSections() < Processor::kEITQueueLimit; }));
    EXPECT_EQ(processor.AddEPGSection(bytes.data(), static_cast<int32_t>(bytes.size())), 1);
  }
  ASSERT_TRUE(Await([&] {
    const auto calls = handler.Calls();
    return !calls.empty() && calls.back() == "completed";
  }));
  processor.StopEPGProcessing();
  EXPECT_EQ(handler.Calls(), (std::vector<std::string>{"listing 101 l", "completed"}));
}

}  // namespace
