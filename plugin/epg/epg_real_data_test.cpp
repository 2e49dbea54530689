// The EIT assembly and the XMLTV writer against real broadcasts, compared with TSDuck's dumps of
// the same files (an independent decoder). Skipped when the real captures are absent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <pugixml.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "host/mtsim/section_assembler.h"
#include "plugin/epg/eit_test_support.h"
#include "plugin/epg/epg_eit_xml_writer.h"
#include "plugin/epg/epg_parser.h"
#include "plugin/epg/epg_parser_assembly.h"

namespace fs = std::filesystem;
using epg_test::Bytes;
using epg_test::DrainLog;
using epg_test::ScopedTimeZone;

namespace {

constexpr std::size_t kPacketSize = 188;
constexpr unsigned kEitPid = 0x12;

const fs::path kReal = QM_REAL_TESTDATA;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every EIT section of the capture in arrival order, as a section filter on PID 0x12 sees them.
std::vector<Bytes> EitSections(const fs::path& ts) {
  std::vector<Bytes> sections;
  qm::host::SectionAssembler assembler(
      [&](const uint8_t* s, std::size_t n) { sections.emplace_back(s, s + n); });
  const std::string bytes = ReadFile(ts);
  for (std::size_t at = 0; at + kPacketSize <= bytes.size(); at += kPacketSize) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    if (p[0] == 0x47 && (((p[1] & 0x1F) << 8) | p[2]) == kEitPid) assembler.Push(p);
  }
  return sections;
}

bool CrcValid(const Bytes& s) { return qm::host::Crc32Mpeg2(s.data(), s.size()) == 0; }

struct Programme {
  std::string start, stop, title, desc;
  bool operator<(const Programme& o) const { return start < o.start; }
};

// White space runs (and the DVB line break) as one space, emphasis codes dropped: TSDuck's dump
// wraps long texts over several lines and turns 0x8A into a line end.
std::string Normalize(const std::string& text) {
  std::string out;
  bool space = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = text[i];
    if (c == 0xC2 && i + 1 < text.size()) {
      const unsigned char next = text[i + 1];
      if (next == 0x86 || next == 0x87) {
        ++i;
        continue;
      }
      if (next == 0x8A) {
        ++i;
        space = true;
        continue;
      }
    }
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += static_cast<char>(c);
  }
  return out;
}

std::vector<Programme> Programmes(const std::string& listing) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(listing.c_str())) << listing.substr(0, 200);
  std::vector<Programme> out;
  for (auto p : doc.child("tv").children("programme")) {
    out.push_back({p.attribute("start").value(), p.attribute("stop").value(),
                   Normalize(p.child("title").text().get()),
                   Normalize(p.child("desc").text().get())});
  }
  return out;
}

std::string Stamp(std::tm t) {
  const std::time_t s = timegm(&t);
  std::tm u{};
  gmtime_r(&s, &u);
  char out[32];
  std::snprintf(out, sizeof out, "%04d%02d%02d%02d%02d%02d", u.tm_year + 1900, u.tm_mon + 1,
                u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec);
  return out;
}

// TSDuck's EPG dump: "N. Name" headers, "YYYY/MM/DD" day lines, "  hh:mm:ss to hh:mm:ss (n mn)"
// event lines and "    Title: / Description: / Extended description:" fields wrapped over
// lines indented by four spaces.
std::map<std::string, std::vector<Programme>> ParseEpgDump(const fs::path& file) {
  static const std::regex kService(R"(^\d+\. (.*)$)");
  static const std::regex kDay(R"(^(\d{4})/(\d\d)/(\d\d)$)");
  static const std::regex kEvent(R"(^  (\d\d):(\d\d):(\d\d) to (\d\d):(\d\d):(\d\d) )");
  std::map<std::string, std::vector<Programme>> services;
  std::vector<Programme>* current = nullptr;
  std::tm day{};
  std::string* field = nullptr;
  std::string ignored;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kService)) {
      current = &services[m[1]];
      field = nullptr;
    } else if (std::regex_match(line, m, kDay)) {
      day = {};
      day.tm_year = std::stoi(m[1]) - 1900;
      day.tm_mon = std::stoi(m[2]) - 1;
      day.tm_mday = std::stoi(m[3]);
    } else if (current != nullptr && std::regex_search(line, m, kEvent)) {
      std::tm start = day, stop = day;
      start.tm_hour = std::stoi(m[1]), start.tm_min = std::stoi(m[2]),
      start.tm_sec = std::stoi(m[3]);
      stop.tm_hour = std::stoi(m[4]), stop.tm_min = std::stoi(m[5]), stop.tm_sec = std::stoi(m[6]);
      if (Stamp(stop) < Stamp(start)) ++stop.tm_mday;
      current->push_back({Stamp(start), Stamp(stop), "", ""});
      field = nullptr;
    } else if (current != nullptr && !current->empty() && line.rfind("    ", 0) == 0) {
      Programme& p = current->back();
      if (line.rfind("    Title: ", 0) == 0) {
        field = &p.title, *field = line.substr(11);
      } else if (line.rfind("    Description: ", 0) == 0) {
        field = &p.desc, *field = line.substr(17);
      } else if (line.rfind("    Extended description: ", 0) == 0) {
        field = &ignored, *field = line.substr(26);
      } else if (field != nullptr) {
        *field += " " + line.substr(4);
      }
    } else {
      field = nullptr;
    }
  }
  for (auto& [name, programmes] : services) {
    for (Programme& p : programmes) p.title = Normalize(p.title), p.desc = Normalize(p.desc);
  }
  return services;
}

struct Assembled {
  std::map<uint16_t, std::vector<Programme>> byService;
  std::map<uint16_t, std::string> listings;
  int completions = 0;
  int32_t completed = 0;
};

// The parser over the sections, then the listing of every service it completed.
Assembled Assemble(const std::vector<Bytes>& sections) {
  Assembled a;
  CQMTSEPGParser parser;
  for (const Bytes& s : sections)
    a.completions += parser.AddSection(s.data(), static_cast<int32_t>(s.size())) == 2;
  a.completed = parser.IsCompleted();
  for (int32_t i = 0; i < parser.GetServiceCount(); ++i) {
    CQMTSEPGSeenService* service = parser.GetService(i);
    if (!service->IsCompleted()) continue;
    int32_t length = 0;
    const auto listing = service->GetEPGData({u"Ch", 1}, &length, nullptr);
    if (!listing) continue;
    const std::string text = qm::platform::Utf16ToUtf8(*listing);
    a.listings[service->GetKey().serviceId] = text;
    a.byService[service->GetKey().serviceId] = Programmes(text);
  }
  DrainLog();
  return a;
}

std::string Describe(const Programme& p) {
  return p.start + " - " + p.stop + " \"" + p.title + "\" / \"" + p.desc + "\"";
}

TEST(EPGRealCapture, ScheduleOfTest184EqualsTheTsduckDump) {
  const fs::path dir = kReal / "tsduck-test-184";
  if (!fs::exists(dir / "test-184.ts")) GTEST_SKIP() << "real capture absent: " << dir;
  ScopedTimeZone utc("UTC");
  const std::vector<Bytes> all = EitSections(dir / "test-184.ts");
  std::vector<Bytes> filtered;  // what the host's section filter passes: CRC-valid sections
  for (const Bytes& s : all)
    if (CrcValid(s)) filtered.push_back(s);
  ASSERT_EQ(all.size() - filtered.size(), 1u) << "the capture holds one section with a bad CRC";

  const Assembled a = Assemble(filtered);
  EXPECT_EQ(a.completed, 1);
  EXPECT_EQ(a.completions, 5);
  const std::map<uint16_t, std::string> names = {
      {0x401, "M6"}, {0x402, "W9"}, {0x407, "Arte"}, {0x415, "France 5"}, {0x416, "6ter"}};
  const auto reference = ParseEpgDump(dir / "reference-test-184.2.txt");
  std::size_t events = 0;
  for (const auto& [sid, name] : names) {
    ASSERT_TRUE(a.byService.count(sid)) << name;
    std::vector<Programme> ours = a.byService.at(sid);
    std::vector<Programme> theirs = reference.at(name);
    std::stable_sort(ours.begin(), ours.end());
    std::stable_sort(theirs.begin(), theirs.end());
    events += ours.size();
    EXPECT_EQ(ours.size(), theirs.size()) << name;
    for (std::size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i) {
      EXPECT_EQ(Describe(ours[i]), Describe(theirs[i])) << name << " event " << i;
    }
  }
  EXPECT_EQ(events, 294u) << "the capture's schedule events";

  // Every listing validates against the XMLTV DTD extended by the channel's frequency.
  const fs::path dtd = fs::path(QM_SOURCE_DIR) / "plugin/epg/xmltv_listing.dtd";
  if (fs::exists("/usr/share/xmltv/xmltv.dtd") &&
      std::system("xmllint --version >/dev/null 2>&1") == 0) {
    for (const auto& [sid, text] : a.listings) {
      const fs::path file = fs::temp_directory_path() / ("qm_epg_184_" + std::to_string(getpid()) +
                                                         "_" + std::to_string(sid) + ".xml");
      std::ofstream(file, std::ios::binary) << text;
      const std::string command =
          "xmllint --noout --dtdvalid '" + dtd.string() + "' '" + file.string() + "'";
      EXPECT_EQ(std::system(command.c_str()), 0) << command;
      fs::remove(file);
    }
  }

  // Without the host's filter the parser still stands, and the bad section changes nothing.
  const Assembled unfiltered = Assemble(all);
  EXPECT_EQ(unfiltered.listings, a.listings);
}

// The capture's schedule comes round within the recording: the channel becomes whole on its first
// repetition, with all five services complete by then and sections of the capture still to come.
TEST(EPGRealCapture, Test184BecomesWholeOnceItsScheduleComesRound) {
  const fs::path file = kReal / "tsduck-test-184" / "test-184.ts";
  if (!fs::exists(file)) GTEST_SKIP() << "real capture absent: " << file;
  std::vector<Bytes> filtered;
  for (const Bytes& s : EitSections(file))
    if (CrcValid(s)) filtered.push_back(s);
  CQMTSEPGParserAssembly assembly;
  int completions = 0;
  std::size_t fed = 0;
  while (fed < filtered.size() && !assembly.IsCompleted()) {
    const Bytes& s = filtered[fed++];
    completions += assembly.AddSection(s.data(), static_cast<int32_t>(s.size())) ==
                   IQMTSEPGAssembly::kServiceCompleted;
  }
  EXPECT_TRUE(assembly.IsCompleted());
  EXPECT_EQ(completions, 5);
  EXPECT_LT(fed, filtered.size());
  DrainLog();
}

TEST(EPGRealCapture, TwoCharacterTablesInOneStreamDecode) {
  const fs::path file = kReal / "androidx-sample_ait" / "sample_ait.ts";
  if (!fs::exists(file)) GTEST_SKIP() << "real capture absent: " << file;
  std::set<std::string> titles, descs;
  std::set<Bytes> distinct;
  for (const Bytes& s : EitSections(file)) {
    if (!CrcValid(s) || !distinct.insert(s).second) continue;
    CQMTSEPGEITXMLWriter writer({u"Ch", 1});
    writer.AddEITSection(s.data(), s.size());
    for (const Programme& p : Programmes(writer.GetXMLTVListingUtf8())) {
      titles.insert(p.title);
      descs.insert(p.desc);
    }
  }
  for (const std::set<std::string>* texts : {&titles, &descs})
    for (const std::string& t : *texts) EXPECT_EQ(t.find("\uFFFD"), std::string::npos) << t;
  // 0x05: ISO 8859-9.
  for (const char* t : {"Plan\u00E8te d\u00E9couverte", "All\u00F4, docteurs !",
                        "Tha\u00EFlande, la beaut\u00E9 sauvage (1/3)",
                        "Kh\u00E9ops, myst\u00E9rieuses d\u00E9couvertes"})
    EXPECT_TRUE(titles.count(t)) << t;
  // 0x10 0x00 0x02: ISO 8859-2.
  EXPECT_TRUE(titles.count("Les b\u00E2tisseurs de l'impossible"));
  EXPECT_TRUE(descs.count("Magazine d'information pr\u00E9sent\u00E9 par Nelly Daynac."));
  EXPECT_TRUE(descs.count("Madame Sticks. S\u00E9rie d'animation. 2014. Saison 1. 3/52."));
  DrainLog();
}

// TSDuck's dump of one raw EIT file: start, duration, event name and description per event.
std::vector<Programme> ParseEitDump(const fs::path& file) {
  static const std::regex kStart(R"(Start UTC: (\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d))");
  static const std::regex kDuration(R"(Duration: (\d\d):(\d\d):(\d\d))");
  static const std::regex kName("Event name: \"(.*)\"$");
  static const std::regex kDescription("Description: \"(.*)\"$");
  std::vector<Programme> out;
  std::tm start{};
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, kStart)) {
      start = {};
      start.tm_year = std::stoi(m[1]) - 1900, start.tm_mon = std::stoi(m[2]) - 1;
      start.tm_mday = std::stoi(m[3]), start.tm_hour = std::stoi(m[4]);
      start.tm_min = std::stoi(m[5]), start.tm_sec = std::stoi(m[6]);
      out.push_back({Stamp(start), "", "", ""});
    } else if (std::regex_search(line, m, kDuration) && !out.empty()) {
      std::tm stop = start;
      stop.tm_hour += std::stoi(m[1]), stop.tm_min += std::stoi(m[2]);
      stop.tm_sec += std::stoi(m[3]);
      out.back().stop = Stamp(stop);
    } else if (std::regex_search(line, m, kName) && !out.empty()) {
      out.back().title = Normalize(m[1]);
    } else if (std::regex_search(line, m, kDescription) && !out.empty()) {
      out.back().desc = Normalize(m[1]);
    }
  }
  return out;
}

TEST(EPGRealCapture, MjdBoundaryDatesEqualTsduck) {
  const fs::path dir = kReal / "tsduck-test-182-eit-mjd";
  if (!fs::exists(dir / "test-182.1.eit.bin")) GTEST_SKIP() << "real captures absent: " << dir;
  ScopedTimeZone utc("UTC");
  for (int k = 1; k <= 6; ++k) {
    const std::string bytes = ReadFile(dir / ("test-182." + std::to_string(k) + ".eit.bin"));
    CQMTSEPGEITXMLWriter writer({u"Ch", 1});
    for (std::size_t at = 0; at + 3 <= bytes.size();) {
      const auto* s = reinterpret_cast<const uint8_t*>(bytes.data() + at);
      const std::size_t length =
          std::min<std::size_t>(bytes.size() - at, 3 + (((s[1] & 0x0F) << 8) | s[2]));
      writer.AddEITSection(s, length);
      at += length;
    }
    const std::vector<Programme> ours = Programmes(writer.GetXMLTVListingUtf8());
    const std::vector<Programme> theirs =
        ParseEitDump(dir / ("reference-test-182." + std::to_string(k) + ".eit.txt"));
    ASSERT_EQ(ours.size(), theirs.size()) << k;
    for (std::size_t i = 0; i < ours.size(); ++i)
      EXPECT_EQ(Describe(ours[i]), Describe(theirs[i])) << "file " << k << " event " << i;
  }
  DrainLog();
}

}  // namespace
