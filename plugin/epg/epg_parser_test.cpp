#include "plugin/epg/epg_parser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <pugixml.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/text.h"
#include "plugin/epg/eit_test_support.h"
#include "plugin/epg/epg_parser_assembly.h"

using epg_test::Build;
using epg_test::Bytes;
using epg_test::CountContaining;
using epg_test::DrainLog;
using epg_test::Event;
using epg_test::Section;
using epg_test::ShortEventDescriptor;

namespace {

// A schedule section with one event titled after its table and section number.
Section Sec(uint8_t table, uint8_t number, uint8_t last, uint8_t segmentLast,
            uint8_t lastTable = 0x50, uint8_t version = 0, uint16_t sid = 0x401) {
  Section s;
  s.tableId = table;
  s.sectionNumber = number;
  s.lastSectionNumber = last;
  s.segmentLastSectionNumber = segmentLast;
  s.lastTableId = lastTable;
  s.version = version;
  s.serviceId = sid;
  char title[32];
  std::snprintf(title, sizeof title, "%02X/%d/v%d", table, number, version);
  s.events.push_back(
      {1, Event{}.start, Event{}.duration, {ShortEventDescriptor("eng", title, "")}});
  return s;
}

int32_t Add(CQMTSEPGParser& parser, const Section& s) {
  const Bytes b = Build(s);
  return parser.AddSection(b.data(), static_cast<int32_t>(b.size()));
}

// The titles of a completed service's listing, in document order.
std::string Titles(const CQMTSEPGSeenService& service) {
  int32_t length = -1;
  const auto listing = service.GetEPGData({u"Ch", 1}, &length, nullptr);
  if (!listing) return "<null>";
  EXPECT_EQ(length, static_cast<int32_t>(listing->size()));
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(qm::platform::Utf16ToUtf8(*listing).c_str()));
  std::string titles;
  for (auto p : doc.child("tv").children("programme"))
    titles += std::string(p.child("title").text().get()) + " ";
  return titles;
}

TEST(EPGParser, RejectsWhatIsNotAWholeCurrentScheduleSection) {
  struct Case {
    const char* name;
    std::function<void(Section&)> change;
    std::function<void(Bytes&)> damage;
  };
  const Case cases[] = {
      {"present/following actual", [](Section& s) { s.tableId = 0x4E; }, nullptr},
      {"present/following other", [](Section& s) { s.tableId = 0x4F; }, nullptr},
      {"schedule other 0x60", [](Section& s) { s.tableId = 0x60; }, nullptr},
      {"schedule other 0x6F", [](Section& s) { s.tableId = 0x6F; }, nullptr},
      {"not yet current", [](Section& s) { s.current = false; }, nullptr},
      {"one byte longer than 3 + section_length", nullptr, [](Bytes& b) { b.push_back(0); }},
      {"one byte shorter", nullptr, [](Bytes& b) { b.pop_back(); }},
      {"section_length too short for the header", nullptr,
       [](Bytes& b) { b.resize(10), b[1] = 0xF0, b[2] = 7; }},
      {"empty", nullptr, [](Bytes& b) { b.clear(); }},
  };
  for (const Case& c : cases) {
    CQMTSEPGParser parser;
    Section s = Sec(0x50, 0, 0, 0);
    if (c.change) c.change(s);
    Bytes b = Build(s);
    if (c.damage) c.damage(b);
    EXPECT_EQ(parser.AddSection(b.data(), static_cast<int32_t>(b.size())), 0) << c.name;
    EXPECT_EQ(parser.GetServiceCount(), 0) << c.name;
  }
  CQMTSEPGParser parser;
  EXPECT_EQ(parser.AddSection(nullptr, 20), 0);
}

TEST(EPGParser, EmptyParserIsCompleted) {
  CQMTSEPGParser parser;
  EXPECT_EQ(parser.IsCompleted(), 1);
  EXPECT_EQ(parser.FindService({1, 2, 3}), -1);
  EXPECT_EQ(parser.GetService(0), nullptr);
}

TEST(EPGParser, SingleSectionTableCompletesAtOnceAndRepeatsAreIgnored) {
  CQMTSEPGParser parser;
  DrainLog();
  EXPECT_EQ(Add(parser, Sec(0x50, 0, 0, 0)), 2);
  EXPECT_EQ(Add(parser, Sec(0x50, 0, 0, 0)), 0) << "completed: a repeat is not taken";
  EXPECT_EQ(Add(parser, Sec(0x50, 0, 0, 0, 0x50, 1)), 0) << "completed: not even a new version";
  EXPECT_EQ(parser.IsCompleted(), 1);
  const auto log = DrainLog();
  EXPECT_EQ(CountContaining(log,
                            "Info. CQMTSEPGParser::AddSection. EPG parsing has started for "
                            "stream with NID 8442, TID 4, SID 1025"),
            1);
  EXPECT_EQ(CountContaining(log,
                            "Info. CQMTSEPGSeenService::AddSection. EPG parsing is completed "
                            "for stream with NID 8442, TID 4, SID 1025"),
            1);
  EXPECT_EQ(Titles(*parser.GetService(0)), "50/0/v0 ");
}

TEST(EPGParser, FullSegmentNeedsAllEightSections) {
  CQMTSEPGParser parser;
  for (uint8_t n : {7, 0, 1, 2, 3, 4, 5}) EXPECT_EQ(Add(parser, Sec(0x50, n, 7, 7)), 1) << int{n};
  EXPECT_EQ(parser.IsCompleted(), 0);
  EXPECT_EQ(Add(parser, Sec(0x50, 6, 7, 7)), 2);
  EXPECT_EQ(Titles(*parser.GetService(0)),
            "50/0/v0 50/1/v0 50/2/v0 50/3/v0 50/4/v0 50/5/v0 50/6/v0 50/7/v0 ");
}

// Sparse segments: each segment only up to its own segment_last_section_number.
TEST(EPGParser, SparseSegmentsCompleteAtTheirOwnLastSection) {
  CQMTSEPGParser parser;
  // last_section_number 24: segments 0 (sections 0, 1), 1 (8), 2 (16), 3 (24).
  EXPECT_EQ(Add(parser, Sec(0x50, 24, 24, 24)), 1);
  EXPECT_EQ(Add(parser, Sec(0x50, 16, 24, 16)), 1);
  EXPECT_EQ(Add(parser, Sec(0x50, 1, 24, 1)), 1);
  EXPECT_EQ(Add(parser, Sec(0x50, 0, 24, 1)), 1) << "segment 1 still missing";
  EXPECT_EQ(Add(parser, Sec(0x50, 8, 24, 8)), 2);
  EXPECT_EQ(Titles(*parser.GetService(0)), "50/0/v0 50/1/v0 50/8/v0 50/16/v0 50/24/v0 ");
}

TEST(EPGParser, SectionBeyondItsSegmentIsRejectedWithTheLogLine) {
  CQMTSEPGParser parser;
  DrainLog();
  EXPECT_EQ(Add(parser, Sec(0x50, 0, 15, 1)), 1);  // segment 0 holds sections 0 and 1
  EXPECT_EQ(Add(parser, Sec(0x50, 2, 15, 1)), 0);
  EXPECT_EQ(Add(parser, Sec(0x50, 3, 15, 7)), 0) << "the segment's size is fixed by its first";
  EXPECT_EQ(CountContaining(DrainLog(),
                            "Error. CQMTSEPGServiceInfoChunck::AddSection. EPG "
                            "section does not belong to this segment"),
            2);
}

// segment_last_section_number before the segment's first section number: the segment never
// stores a section and counts as complete once it exists.
TEST(EPGParser, SegmentWithoutDeterminableSizeCountsAsComplete) {
  CQMTSEPGParser parser;
  EXPECT_EQ(Add(parser, Sec(0x50, 8, 8, 3)), 0);
  EXPECT_EQ(Add(parser, Sec(0x50, 8, 8, 20)), 0) << "beyond the segment too";
  EXPECT_EQ(Add(parser, Sec(0x50, 0, 8, 0)), 2);
  EXPECT_EQ(Titles(*parser.GetService(0)), "50/0/v0 ");
}

TEST(EPGParser, SectionNumberAboveLastSectionNumberIsRejected) {
  CQMTSEPGParser parser;
  DrainLog();
  EXPECT_EQ(Add(parser, Sec(0x50, 0, 8, 0)), 1);
  EXPECT_EQ(Add(parser, Sec(0x50, 9, 9, 9)), 0) << "the first section's last number holds";
  EXPECT_EQ(CountContaining(DrainLog(),
                            "Warning. CQMTSEPGTable::AddSection. Current section "
                            "number (9) is more then maximum section number (8)"),
            1);
}

TEST(EPGParser, LastSectionNumberZeroNeedsExactlySegmentZero) {
  CQMTSEPGParser parser;
  EXPECT_EQ(Add(parser, Sec(0x50, 0, 0, 0, 0x51)), 1);
  EXPECT_EQ(Add(parser, Sec(0x51, 0, 0, 0, 0x51)), 2);
}

TEST(EPGParser, LastTableIdDecidesWhichTablesCount) {
  CQMTSEPGParser parser;
  EXPECT_EQ(Add(parser, Sec(0x52, 0, 0, 0, 0x51)), 1) << "stored, counts for nothing";
  EXPECT_EQ(Add(parser, Sec(0x51, 0, 0, 0, 0x51)), 1);
  EXPECT_EQ(parser.IsCompleted(), 0);
  EXPECT_EQ(Add(parser, Sec(0x50, 0, 0, 0, 0x53)), 2) << "last_table_id of the first section";
  EXPECT_EQ(Titles(*parser.GetService(0)), "50/0/v0 51/0/v0 ") << "table 0x52 is never output";
}

TEST(EPGParser, InvalidLastTableIdOfANewServiceIsLoggedForEachSection) {
  CQMTSEPGParser parser;
  DrainLog();
  for (uint8_t last : {0x4F, 0x60}) {
    EXPECT_EQ(Add(parser, Sec(0x50, 0, 0, 0, last)), 0);
    EXPECT_EQ(Add(parser, Sec(0x50, 0, 0, 0, last)), 0);
  }
  const auto log = DrainLog();
  EXPECT_EQ(CountContaining(log, "EPG parsing has started for stream"), 4);
  EXPECT_EQ(CountContaining(log, "Error. CQMTSEPGParser::AddSection. Invalid last table id (79)"),
            2);
  EXPECT_EQ(CountContaining(log, "Error. CQMTSEPGParser::AddSection. Invalid last table id (96)"),
            2);
  EXPECT_EQ(parser.GetServiceCount(), 0);
}

TEST(EPGParser, NewVersionRestartsOnlyThatTable) {
  CQMTSEPGParser parser;
  DrainLog();
  EXPECT_EQ(Add(parser, Sec(0x50, 0, 1, 1, 0x51, 3)), 1);
  EXPECT_EQ(Add(parser, Sec(0x51, 0, 1, 1, 0x51, 3)), 1);
  EXPECT_EQ(Add(parser, Sec(0x50, 0, 1, 1, 0x51, 3)), 0) << "same version again";
  EXPECT_EQ(Add(parser, Sec(0x50, 1, 1, 1, 0x51, 4)), 1) << "new version";
  EXPECT_EQ(CountContaining(DrainLog(),
                            "Info. CQMTSEPGTable::AddSection. EPG table with new "
                            "version number has arrived. Restarting parsing"),
            1);
  EXPECT_EQ(Add(parser, Sec(0x51, 1, 1, 1, 0x51, 3)), 1);
  EXPECT_EQ(parser.IsCompleted(), 0) << "section 0 of table 0x50 was discarded";
  EXPECT_EQ(Add(parser, Sec(0x50, 0, 1, 1, 0x51, 4)), 2);
  EXPECT_EQ(Titles(*parser.GetService(0)), "50/0/v4 50/1/v4 51/0/v3 51/1/v3 ");
}

TEST(EPGParser, ServicesAreKeptApartInFirstSeenOrder) {
  CQMTSEPGParser parser;
  EXPECT_EQ(Add(parser, Sec(0x50, 0, 1, 1, 0x50, 0, 0x402)), 1);
  EXPECT_EQ(Add(parser, Sec(0x50, 0, 0, 0, 0x50, 0, 0x401)), 2);
  Section other = Sec(0x50, 0, 0, 0, 0x50, 0, 0x402);
  other.originalNetworkId = 1;
  EXPECT_EQ(Add(parser, other), 2) << "same SID, other network: another service";
  EXPECT_EQ(parser.GetServiceCount(), 3);
  EXPECT_EQ(parser.FindService({0x20FA, 4, 0x402}), 0);
  EXPECT_EQ(parser.FindService({0x20FA, 4, 0x401}), 1);
  EXPECT_EQ(parser.FindService({1, 4, 0x402}), 2);
  EXPECT_EQ(parser.FindService({0x20FA, 5, 0x402}), -1);
  EXPECT_EQ(parser.IsCompleted(), 0);
  EXPECT_EQ(Add(parser, Sec(0x50, 1, 1, 1, 0x50, 0, 0x402)), 2);
  EXPECT_EQ(parser.IsCompleted(), 1);
  const Bytes b = Build(Sec(0x50, 1, 1, 1, 0x50, 0, 0x402));
  const EPGServiceKey key = CQMTSEPGParser::KeyOf(b.data());
  EXPECT_EQ(parser.GetService(parser.FindService(key))->GetKey(), key);
  parser.Reset();
  EXPECT_EQ(parser.GetServiceCount(), 0);
  EXPECT_EQ(parser.IsCompleted(), 1);
  EXPECT_EQ(Add(parser, Sec(0x50, 0, 0, 0, 0x50, 0, 0x402)), 2) << "after Reset: new again";
}

TEST(EPGParser, GetEPGDataStopsWithoutTheNoListingMessage) {
  CQMTSEPGParser parser;
  ASSERT_EQ(Add(parser, Sec(0x50, 0, 0, 0)), 2);
  DrainLog();
  std::atomic<int32_t> stop{1};
  int32_t length = -1;
  EXPECT_EQ(parser.GetService(0)->GetEPGData({u"Ch", 1}, &length, &stop), nullptr);
  EXPECT_EQ(CountContaining(DrainLog(), "There is no EPG listing"), 0);
  stop = 0;
  EXPECT_NE(parser.GetService(0)->GetEPGData({u"Ch", 1}, &length, &stop), nullptr);
  EXPECT_GT(length, 0);
}

// Asked for before its schedule is complete, a service reports each missing table.
TEST(EPGParser, GetEPGDataLogsMissingTables) {
  CQMTSEPGSeenService service({1, 2, 3}, 0x52);
  const Bytes b = Build(Sec(0x51, 0, 0, 0, 0x52));
  EXPECT_EQ(service.AddSection(b.data(), static_cast<int32_t>(b.size())), 1);
  DrainLog();
  int32_t length = 0;
  EXPECT_NE(service.GetEPGData({u"Ch", 1}, &length, nullptr), nullptr);
  EXPECT_EQ(CountContaining(DrainLog(),
                            "Error. CQMTSEPGSeenService::GetEPGData. EPG table is "
                            "expected but does not exist (yet?)"),
            2);
}

TEST(EPGParser, ServiceRejectsTableIdsOutsideTheSchedule) {
  CQMTSEPGSeenService service({1, 2, 3}, 0x50);
  const Bytes b = Build(Sec(0x4E, 0, 0, 0));
  DrainLog();
  EXPECT_EQ(service.AddSection(b.data(), static_cast<int32_t>(b.size())), 0);
  EXPECT_EQ(CountContaining(DrainLog(),
                            "Error. CQMTSEPGSeenService::AddSection. Table id is invalid (78)"),
            1);
}

// The hand-over the EPG processor makes: the assembling thread passes each service that completes
// to a second thread, which writes its listing while the first goes on with other services and
// a stop flag is polled.
TEST(EPGParser, CompletedServicesAreReadOnAnotherThreadWhileAssemblyGoesOn) {
  constexpr uint16_t kServices = 24;
  CQMTSEPGParser parser;
  std::mutex lock;
  std::condition_variable ready;
  std::deque<CQMTSEPGSeenService*> completed;  // null: assembly has ended
  std::atomic<int32_t> stop{0};
  std::atomic<int> listings{0};
  std::thread writer([&] {
    for (;;) {
      std::unique_lock<std::mutex> guard(lock);
      ready.wait(guard, [&] { return !completed.empty(); });
      CQMTSEPGSeenService* service = completed.front();
      completed.pop_front();
      guard.unlock();
      if (service == nullptr) return;
      int32_t length = 0;
      if (service->GetEPGData({u"Ch", 1}, &length, &stop) != nullptr && length > 0) ++listings;
    }
  });
  for (uint16_t sid = 1; sid <= kServices; ++sid) {
    for (uint8_t n : {1, 0}) {
      const Bytes b = Build(Sec(0x50, n, 1, 1, 0x50, 0, sid));
      if (parser.AddSection(b.data(), static_cast<int32_t>(b.size())) == 2) {
        std::lock_guard<std::mutex> guard(lock);
        completed.push_back(parser.GetService(parser.FindService(CQMTSEPGParser::KeyOf(b.data()))));
        ready.notify_one();
      }
    }
  }
  EXPECT_EQ(parser.IsCompleted(), 1);
  {
    std::lock_guard<std::mutex> guard(lock);
    completed.push_back(nullptr);
    ready.notify_one();
  }
  writer.join();
  EXPECT_EQ(listings.load(), kServices);
  DrainLog();
}

// One round of a schedule carousel: services 0x401 (three sections), 0x402 (two) and 0x403
// (one), each a table 0x50 of one segment, sent either one service's sub-table after the other's
// or taking turns section by section.
std::vector<Bytes> CarouselRound(bool sequential) {
  const std::pair<uint16_t, uint8_t> services[] = {{0x401, 3}, {0x402, 2}, {0x403, 1}};
  auto section = [](uint16_t sid, uint8_t n, uint8_t count) {
    return Build(Sec(0x50, n, count - 1, count - 1, 0x50, 0, sid));
  };
  std::vector<Bytes> round;
  if (sequential) {
    for (const auto& [sid, count] : services)
      for (uint8_t n = 0; n < count; ++n) round.push_back(section(sid, n, count));
  } else {
    for (uint8_t n = 0; n < 3; ++n)
      for (const auto& [sid, count] : services)
        if (n < count) round.push_back(section(sid, n, count));
  }
  return round;
}

int32_t Add(IQMTSEPGAssembly& assembly, const Bytes& b) {
  return assembly.AddSection(b.data(), static_cast<int32_t>(b.size()));
}

// Wherever a receiver tunes in, in either layout, the channel is whole only once every service
// of the carousel is complete: on the first repetition, one round after tuning in. Tuned in just
// before a service whose sub-tables follow the others', that service is still to come when the
// ones already seen are complete.
TEST(EPGParserAssembly, ChannelIsWholeOnlyOnceEveryServiceOfTheCarouselHadItsTurn) {
  const std::atomic<int32_t> stop{0};
  for (const bool sequential : {false, true}) {
    const std::vector<Bytes> round = CarouselRound(sequential);
    for (std::size_t start = 0; start < round.size(); ++start) {
      SCOPED_TRACE(std::string(sequential ? "sequential" : "interleaved") + ", tuned in before " +
                   "section " + std::to_string(start) + " of the round");
      CQMTSEPGParserAssembly assembly;
      std::set<uint16_t> complete;
      std::size_t fed = 0;
      while (!assembly.IsCompleted() && fed < 3 * round.size()) {
        const Bytes& b = round[(start + fed++) % round.size()];
        if (Add(assembly, b) == IQMTSEPGAssembly::kServiceCompleted)
          complete.insert(CQMTSEPGParser::KeyOf(b.data()).serviceId);
      }
      EXPECT_EQ(complete, (std::set<uint16_t>{0x401, 0x402, 0x403}));
      EXPECT_EQ(fed, round.size() + 1);
      for (uint16_t sid : {0x401, 0x402, 0x403})
        EXPECT_TRUE(assembly.GetEPGData({0x20FA, 4, sid}, {u"Ch", 1}, stop).has_value()) << sid;
    }
  }
  DrainLog();
}

// The repetition is the first stored section's place (service, table, section number) filled
// again, in whatever version; sections that were never stored do not count, nor does a later
// section that repeats sooner than the first.
TEST(EPGParserAssembly, RepetitionIsTheFirstStoredPlaceArrivingAgain) {
  Section presentFollowing = Sec(0x4E, 0, 0, 0);
  Section next = Sec(0x50, 0, 0, 0);
  next.current = false;
  const Section a = Sec(0x50, 0, 0, 0, 0x50, 0, 0x401);
  const Section b = Sec(0x50, 0, 0, 0, 0x50, 0, 0x402);
  const Section badLastTable = Sec(0x50, 0, 0, 0, 0x4F, 0, 0x403);
  struct Case {
    const char* what;
    std::vector<Section> sections;
    bool whole;
  } cases[] = {
      {"nothing yet", {}, false},
      {"only sections that are never stored, twice each",
       {presentFollowing, next, badLastTable, presentFollowing, next, badLastTable},
       false},
      {"every service complete, no repetition yet", {a, b}, false},
      {"another section repeating first", {a, b, b}, false},
      {"the first place again", {a, b, b, a}, true},
      {"the first place again in a new version", {a, b, Sec(0x50, 0, 0, 0, 0x50, 1, 0x401)}, true},
      {"a repetition with a service still incomplete",
       {a, Sec(0x50, 0, 1, 1, 0x50, 0, 0x402), a},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CQMTSEPGParserAssembly assembly;
    for (const Section& s : c.sections) Add(assembly, Build(s));
    EXPECT_EQ(assembly.IsCompleted(), c.whole);
    assembly.Reset();
    EXPECT_FALSE(assembly.IsCompleted()) << "Reset forgets the repetition";
  }
  DrainLog();
}

TEST(EPGTable, WalkVisitsStoredSectionsInOrderAndClearForgetsThem) {
  CQMTSEPGTable table;
  CQMTSEPGTable::SectionPosition position;
  int32_t length = -1;
  EXPECT_EQ(table.GetFirstSection(&position, &length), nullptr);
  EXPECT_EQ(table.GetVersion(), CQMTSEPGTable::kNoVersion);
  for (uint8_t n : {17, 3, 0, 16}) {
    const Bytes b = Build(Sec(0x50, n, 17, n < 8 ? 3 : 17));
    EXPECT_EQ(table.AddSection(b.data(), static_cast<int32_t>(b.size())), 1);
  }
  std::vector<int> numbers;
  for (const uint8_t* s = table.GetFirstSection(&position, &length); s != nullptr;
       s = table.GetNextSection(&position, &length)) {
    numbers.push_back(s[6]);
    EXPECT_EQ(length, 3 + (((s[1] & 0x0F) << 8) | s[2]));
  }
  EXPECT_EQ(numbers, (std::vector<int>{0, 3, 16, 17}));
  EXPECT_FALSE(table.IsCompleted()) << "sections 1, 2 and segment 1 missing";
  table.Clear();
  EXPECT_EQ(table.GetVersion(), CQMTSEPGTable::kNoVersion);
  EXPECT_EQ(table.GetFirstSection(&position, &length), nullptr);
  EXPECT_FALSE(table.IsCompleted());
}

}  // namespace
