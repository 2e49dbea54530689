// The programme-guide scan on the whole chain: mtsim plays transponders, QuillPlugin.so scans
// the EPG scan list while no sink needs the tuner, a sink's request interrupts it, and the real
// capture's schedules become listing files that agree with TSDuck's own dump of the capture.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "tests/e2e/e2e_support.h"

namespace qm::e2e {
namespace {

using Clock = std::chrono::steady_clock;
const fs::path kReal = QM_REAL_TESTDATA;

bool AwaitLogCount(const Installation& inst, const std::string& text, int count, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (CountLines(inst.ReadLog(), text) < count) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string Tuning(int frequency) {
  return "Tuning to frequency " + std::to_string(frequency) + " to retrieve EPG data";
}

// Whether this plug-in assembles EIT schedules into listings (its log texts are UTF-16).
bool PluginMakesListings() {
  std::ifstream in(std::string(QM_LIB_DIR) + "/QuillPlugin.so", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  std::string wide;
  for (char c : std::string("CQMTSEPGParser::AddSection")) {
    wide += c;
    wide += '\0';
  }
  return s.str().find(wide) != std::string::npos;
}

// The command that scans a transponder file into the channel database of a folder.
std::string ScanCommand(const fs::path& channels, const fs::path& transponder) {
  return std::string(QM_BIN_DIR) + "/mtsim scan --out " + (channels / "channels.mdb").string() +
         " --mdbgen " + QM_BIN_DIR + "/mdbgen " + transponder.string() + " >/dev/null";
}

class GuideScan : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = Installation::MissingPieces();
    if (!missing.empty()) GTEST_SKIP() << missing;
    inst_ = std::make_unique<Installation>(
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  std::unique_ptr<Installation> inst_;
};

// Idle from the start: the scan tunes each frequency of the list (in the frequency map's order),
// finishes the pass, and starts the next once the rescan interval has passed.
TEST_F(GuideScan, IdleTunerScansTheListAndRescans) {
  HostSettings s;
  s.epgEnabled = true;
  s.epgStartS = 1;
  s.epgNoDataS = 2;
  s.epgParsingS = 3;
  s.epgRescanS = 2;
  s.scanList = {kFreqAlpha, kFreqGamma};
  inst_->StartHost(s);
  ASSERT_TRUE(AwaitLogCount(*inst_, "Started EPG scanning and parsing", 2, 120000))
      << inst_->ReadLog();
  const std::string log = inst_->ReadLog();
  // The scan thread is started before the state change is logged, so its first line and the
  // state line may come in either order.
  ExpectInOrder(log, {"Switched to EPG parsing state.", "EPG scanning is finished"});
  ExpectInOrder(log, {"EPG parsing thread is started", "Started EPG scanning and parsing",
                      "to retrieve EPG data", "to retrieve EPG data",
                      "EPG scanning is finished. Next one will happen in 0 minutes",
                      "Started EPG scanning and parsing"});
  const std::size_t finished = Find(log, "EPG scanning is finished");
  for (const int frequency : s.scanList) EXPECT_LT(Find(log, Tuning(frequency)), finished);
  EXPECT_TRUE(inst_->host().WaitForLine(
      "switching to channel " + std::to_string(Installation::ChannelId("E2E Gamma")) + " "));
  EXPECT_TRUE(inst_->StopHost());
  EXPECT_NE(Find(inst_->ReadLog(), "EPG parsing thread is finished"), std::string::npos);
}

// A sink's request stops the scan before it is served; once the sink releases the tuner and
// the start timeout passes, the interrupted pass starts again from its first frequency.
TEST_F(GuideScan, SinkRequestStopsTheScanAndReleaseStartsItAgain) {
  inst_->AddSink({"A", true, std::string(E2E_SCRIPT_SINK), 0, true, 0});
  HostSettings s;
  s.epgEnabled = true;
  s.epgStartS = 1;
  s.epgParsingS = 60;
  s.scanList = {kFreqAlpha, kFreqGamma};
  inst_->StartHost(s);
  ASSERT_TRUE(inst_->WaitForLog("to retrieve EPG data", 30000)) << inst_->ReadLog();
  // The pass's first frequency (the frequency map's order); the sink asks for the other one.
  const int first =
      Find(inst_->ReadLog(), Tuning(kFreqAlpha)) != std::string::npos ? kFreqAlpha : kFreqGamma;
  const int other = first == kFreqAlpha ? kFreqGamma : kFreqAlpha;
  EXPECT_EQ(
      inst_->Control("A", "change " + std::to_string(other) + " " + inst_->Output("A", 1).string()),
      "1");
  EXPECT_TRUE(inst_->WaitForSize(inst_->Output("A", 1), 20000));
  const std::string interrupted = inst_->ReadLog();
  ExpectInOrder(interrupted, {Tuning(first), "EPG parsing thread is finished",
                              "Switched to idle state. EPG parsing is stopped."});
  EXPECT_EQ(Find(interrupted, Tuning(other)), std::string::npos);
  EXPECT_EQ(Find(interrupted, "EPG scanning is finished"), std::string::npos);

  EXPECT_EQ(inst_->Control("A", "change 0 " + inst_->Output("A", 2).string()), "1");
  ASSERT_TRUE(AwaitLogCount(*inst_, Tuning(first), 2, 30000)) << inst_->ReadLog();
  EXPECT_TRUE(inst_->StopHost());
}

// A transponder with present/following tables only: its channel ends with "no data" after the
// no-data timeout, well before the channel's time limit, and no listing is written.
TEST_F(GuideScan, PresentFollowingOnlyEndsWithNoData) {
  const fs::path capture = kReal / "tsduck-test-030" / "test-030.ts";
  if (!fs::exists(capture)) GTEST_SKIP() << "real captures not found under " << kReal;
  const fs::path channels = inst_->dir() / "mt030";
  fs::create_directories(channels);
  const std::string scan = ScanCommand(channels, capture);
  ASSERT_EQ(std::system(scan.c_str()), 0) << scan;
  HostSettings s;
  s.epgEnabled = true;
  s.epgStartS = 1;
  s.epgNoDataS = 2;
  s.epgParsingS = 120;
  s.transponders = {capture.string()};
  s.channelDir = channels.string();
  s.frequencies = {{474000000, 1}};
  s.scanList = {474000000};
  inst_->StartHost(s);
  // The channel ends well before its 120 s limit, and no listing is made: the no-data timer
  // ended it. (Its own log line may be among those the log drops in a burst: the capture
  // delivers some 2,000 sections a second, and each one that meets the stopping processor is
  // logged.)
  ASSERT_TRUE(inst_->WaitForLog("EPG scanning is finished", 60000)) << inst_->ReadLog();
  EXPECT_TRUE(inst_->StopHost());
  const std::string log = inst_->ReadLog();
  ExpectInOrder(log, {Tuning(474000000), "EPG scanning is finished"});
  EXPECT_EQ(Find(log, "EPG parsing is timed out"), std::string::npos);
  EXPECT_EQ(Find(log, "EPG data callback"), std::string::npos);
  EXPECT_FALSE(fs::exists(inst_->Listings() / "474000000.xml"));
}

// A transponder of two services whose schedules muxgen sends in either layout, each service's
// sub-tables after the other's or interleaved: one tuning gives both services their listings in
// the first pass, the channel completes (well within its time limit), and the second frequency,
// covered by the first, is skipped. Tuned in between two schedule rounds (the host plays the
// file from its start; a round takes a fraction of its 2 s period), a sequential round offers
// the first service complete some 300 ms before the second has been seen.
TEST_F(GuideScan, EveryServiceGetsItsListingInTheFirstPassInEitherLayout) {
  if (!PluginMakesListings()) GTEST_SKIP() << "this QuillPlugin.so assembles no EIT schedules";
  const fs::path source =
      fs::path(QM_SOURCE_DIR) / "tests" / "e2e" / "transponders" / "e2e-tp1.json";
  for (const char* layout : {"interleaved", "sequential"}) {
    SCOPED_TRACE(layout);
    Installation inst(std::string("EveryServiceGetsItsListingInTheFirstPass_") + layout);
    std::ifstream in(source);
    nlohmann::json description = nlohmann::json::parse(in);
    description["eit_layout"] = layout;
    // Three days of schedule at the lowest EIT rate: a service's sub-tables take some 300 ms,
    // longer than a scan needs to move on from a channel it holds for complete.
    description["eit_bitrate"] = 50000;
    for (auto& service : description["services"]) service["schedule"]["hours"] = 72;
    const fs::path channels = inst.dir() / "mtlayout";
    fs::create_directories(channels);
    const fs::path json = channels / "layout.json";
    const fs::path ts = channels / "layout.ts";
    std::ofstream(json) << description.dump();
    const std::string generate = std::string(QM_BIN_DIR) + "/muxgen --quiet --cache " +
                                 (fs::path(QM_BIN_DIR).parent_path() / "muxgen-cache").string() +
                                 " " + json.string() + " " + ts.string();
    ASSERT_EQ(std::system(generate.c_str()), 0) << generate;
    const std::string scan = ScanCommand(channels, ts);
    ASSERT_EQ(std::system(scan.c_str()), 0) << scan;
    // Channel ids 1 and 2 are "E2E Alpha" and "E2E Beta" in PAT order.
    HostSettings s;
    s.epgEnabled = true;
    s.epgStartS = 1;
    s.epgNoDataS = 10;
    s.epgParsingS = 30;
    s.transponders = {ts.string()};
    s.channelDir = channels.string();
    s.frequencies = {{kFreqAlpha, 1}, {kFreqBeta, 2}};
    s.scanList = {kFreqAlpha, kFreqBeta};
    inst.StartHost(s);
    ASSERT_TRUE(inst.WaitForLog("EPG scanning is finished", 120000)) << inst.ReadLog();
    EXPECT_TRUE(inst.StopHost());
    const std::string log = inst.ReadLog();
    EXPECT_EQ(CountLines(log, "to retrieve EPG data"), 1) << log;
    EXPECT_EQ(Find(log, "EPG parsing is timed out"), std::string::npos) << log;
    for (const auto& [frequency, title] :
         {std::pair<int, const char*>{kFreqAlpha, "Alpha News"}, {kFreqBeta, "Beta Film"}}) {
      const fs::path listing = inst.Listings() / (std::to_string(frequency) + ".xml");
      ASSERT_TRUE(fs::exists(listing)) << listing;
      pugi::xml_document doc;
      ASSERT_TRUE(doc.load_file(listing.c_str()));
      EXPECT_STREQ(doc.child("tv").child("programme").child_value("title"), title);
    }
  }
}

// One event of TSDuck's EPG dump.
struct Event {
  std::string start, stop, title, description;
};

// TSDuck's dump: per service name, its events (title and short description unwrapped).
std::map<std::string, std::vector<Event>> ReadReference(const fs::path& file) {
  std::map<std::string, std::vector<Event>> events;
  std::ifstream in(file);
  std::string line, service, date, *field = nullptr;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) &&
        line.find(". ") != std::string::npos && line.find('/') == std::string::npos) {
      service = line.substr(line.find(". ") + 2);
      field = nullptr;
    } else if (line.size() == 10 && line[4] == '/' && line[7] == '/') {
      date = line.substr(0, 4) + line.substr(5, 2) + line.substr(8, 2);
    } else if (line.rfind("  ", 0) == 0 && line.size() > 22 && line[2] != ' ' &&
               line.find(" to ") == 10) {
      auto hms = [](const std::string& t) {
        return t.substr(0, 2) + t.substr(3, 2) + t.substr(6, 2);
      };
      events[service].push_back({date + hms(line.substr(2, 8)), hms(line.substr(14, 8)), "", ""});
      field = nullptr;
    } else if (line.rfind("    Title: ", 0) == 0) {
      field = &events[service].back().title;
      *field = line.substr(11);
    } else if (line.rfind("    Description: ", 0) == 0) {
      field = &events[service].back().description;
      *field = line.substr(17);
    } else if (line.rfind("    ", 0) == 0 && line.find(": ") != std::string::npos &&
               line.rfind("     ", 0) != 0 && std::isupper(static_cast<unsigned char>(line[4])) &&
               line.find(": ") < 30) {
      field = nullptr;  // another field (extended description, ...)
    } else if (field != nullptr && line.rfind("    ", 0) == 0) {
      *field += " " + line.substr(4);
    } else {
      field = nullptr;
    }
  }
  return events;
}

// The live capture as a transponder whose five services are mapped and on the scan list: one
// listing per service, every programme as TSDuck reads it (times in UTC), valid against the
// XMLTV DTD plus the channel's frequency attribute; the section with the bad CRC changes
// nothing.
TEST_F(GuideScan, RealCaptureListingsAgreeWithTSDuck) {
  const fs::path capture = kReal / "tsduck-test-184" / "test-184.ts";
  const fs::path reference = kReal / "tsduck-test-184" / "reference-test-184.2.txt";
  if (!fs::exists(capture) || !fs::exists(reference))
    GTEST_SKIP() << "real captures not found under " << kReal;
  if (!PluginMakesListings()) GTEST_SKIP() << "this QuillPlugin.so assembles no EIT schedules";
  const fs::path channels = inst_->dir() / "mt184";
  fs::create_directories(channels);
  const std::string scan = ScanCommand(channels, capture);
  ASSERT_EQ(std::system(scan.c_str()), 0) << scan;

  // Channel ids 1 to 5 are the services 0x401, 0x402, 0x407, 0x415, 0x416 in PAT order.
  const std::vector<std::string> names = {"M6", "W9", "Arte", "France 5", "6ter"};
  HostSettings s;
  s.epgEnabled = true;
  s.epgStartS = 1;
  s.epgNoDataS = 10;
  s.epgParsingS = 60;
  s.transponders = {capture.string()};
  s.channelDir = channels.string();
  s.environment = {"TZ=UTC"};
  for (int i = 0; i < 5; ++i) {
    s.frequencies.push_back({474000000 + 8000000 * i, i + 1});
    s.scanList.push_back(474000000 + 8000000 * i);
  }
  inst_->StartHost(s);
  ASSERT_TRUE(inst_->WaitForLog("EPG scanning is finished", 180000)) << inst_->ReadLog();
  EXPECT_TRUE(inst_->StopHost());

  // One tuning covers the whole transport stream: the other four frequencies are skipped.
  EXPECT_EQ(CountLines(inst_->ReadLog(), "to retrieve EPG data"), 1);
  const auto expected = ReadReference(reference);
  // The XMLTV DTD as packaged plus the channel's frequency attribute.
  const fs::path dtd = fs::path(QM_SOURCE_DIR) / "plugin" / "epg" / "xmltv_listing.dtd";
  int programmes = 0;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(names[i]);
    const fs::path listing = inst_->Listings() / (std::to_string(474000000 + 8000000 * i) + ".xml");
    ASSERT_TRUE(fs::exists(listing));
    std::string out;
    const std::string lint =
        "xmllint --noout --dtdvalid " + dtd.string() + " " + listing.string() + " 2>&1";
    EXPECT_EQ(std::system((lint + " >/dev/null").c_str()), 0) << lint;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(listing.c_str()));
    EXPECT_STREQ(doc.child("tv").child("channel").attribute("id").value(), names[i].c_str());
    const auto& events = expected.at(names[i]);
    for (const auto& p : doc.child("tv").children("programme")) {
      ++programmes;
      const std::string start = p.attribute("start").value();
      const auto match = std::find_if(events.begin(), events.end(),
                                      [&](const Event& e) { return e.start == start; });
      ASSERT_NE(match, events.end()) << "no reference event starts at " << start;
      EXPECT_EQ(std::string(p.attribute("stop").value()).substr(8), match->stop) << start;
      EXPECT_EQ(p.child_value("title"), match->title) << start;
      EXPECT_EQ(p.child_value("desc"), match->description) << start;
    }
  }
  EXPECT_EQ(programmes, 294);
}

}  // namespace
}  // namespace qm::e2e
