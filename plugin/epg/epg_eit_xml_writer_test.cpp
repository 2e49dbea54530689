/*
 * Builds EIT sections byte by byte, feeds them to CQMTSEPGEITXMLWriter and checks the XMLTV text
 * that comes out. Most tests go through Listing, which runs one writer from construction to final
 * text, and then either compare the text exactly or parse it with pugixml and look at single
 * nodes. Tests of damaged input also count log lines, so they drain the log before feeding. The
 * last test hands a listing to xmllint for validation against a DTD.
 */
#include "plugin/epg/epg_eit_xml_writer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "platform/text/text.h"
#include "plugin/epg/eit_test_support.h"

namespace fs = std::filesystem;
using epg_test::Build;
using epg_test::Bytes;
using epg_test::ContentDescriptor;
using epg_test::CountContaining;
using epg_test::DrainLog;
using epg_test::Event;
using epg_test::ScopedTimeZone;
using epg_test::Section;
using epg_test::ShortEventDescriptor;

namespace {

const EPGServiceInfo kInfo{u"Das Erste", 52000000};

// Runs one new writer over the sections in the given order and expects 0 from AddEITSection, also
// for damaged sections. The channel element comes from `info` alone, so it is there even with no
// sections.
std::string Listing(const std::vector<Bytes>& sections, const EPGServiceInfo& info = kInfo) {
  CQMTSEPGEITXMLWriter writer(info);
  EXPECT_TRUE(writer.HasDocument());
  for (const Bytes& s : sections) EXPECT_EQ(writer.AddEITSection(s.data(), s.size()), 0);
  return writer.GetXMLTVListingUtf8();
}

// A parse error fails the test but does not stop it. The document is still returned, and lookups
// in it then give empty nodes and empty strings instead of crashing.
pugi::xml_document Parse(const std::string& text) {
  pugi::xml_document doc;
  const pugi::xml_parse_result r = doc.load_string(text.c_str());
  EXPECT_TRUE(r) << r.description() << "\n" << text;
  return doc;
}

// The element names of a programme's children, in document order.
std::string Children(const pugi::xml_node& programme) {
  std::string names;
  // The space after a name also follows the last one, so expected strings end in a space.
  for (const pugi::xml_node& c : programme.children()) names += std::string(c.name()) + " ";
  return names;
}

// The start of a listing for kInfo, with "tv" left open: a test appends its programmes, if it has
// some, and then "</tv>".
constexpr char kHeader[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tv generator-info-name=\"Quillmarsh\">"
    "<channel id=\"Das Erste\" frequency=\"52000000\"><display-name>Das Erste</display-name>"
    "</channel>";

TEST(EITXMLWriter, SkeletonWithoutSections) {
  EXPECT_EQ(Listing({}), std::string(kHeader) + "</tv>");
}

TEST(EITXMLWriter, OneEventExactly) {
  // Must precede Listing, because the writer's constructor calls tzset and the times are formatted
  // in the zone then in force.
  ScopedTimeZone utc("UTC");
  Section s;
  // 0xC079 is MJD 49273, and 49273 - 40587 = 8686 days after 1970-01-01, which is 1993-10-13. The
  // time bytes are BCD, so 0x12 0x45 reads 12:45, and adding the duration 01:30 gives the stop
  // time 14:15.
  s.events.push_back(
      {1,
       {0xC0, 0x79, 0x12, 0x45, 0x00},
       {0x01, 0x30, 0x00},
       {ShortEventDescriptor("deu", "Tagesschau", "Nachrichten"), ContentDescriptor({2})}});
  EXPECT_EQ(Listing({Build(s)}),
            std::string(kHeader) +
                "<programme channel=\"Das Erste\" start=\"19931013124500\" "
                "stop=\"19931013141500\"><title lang=\"deu\">Tagesschau</title>"
                "<desc lang=\"deu\">Nachrichten</desc><category lang=\"eng\">News</category>"
                "</programme></tv>");
}

TEST(EITXMLWriter, GetXMLTVListingGivesTheTextAsUtf16WithItsLength) {
  CQMTSEPGEITXMLWriter writer({u"Caf\u00E9", -5});
  int32_t length = 0;
  const auto listing = writer.GetXMLTVListing(&length);
  ASSERT_NE(listing, nullptr);
  // The length counts UTF-16 units. The e with acute accent is one unit but two UTF-8 bytes, so a
  // byte count would come out too large.
  EXPECT_EQ(length, static_cast<int32_t>(listing->size()));
  // The text is requested a second time from the same writer, which works because closing "tv" for
  // output does not change the stored document.
  EXPECT_EQ(qm::platform::Utf16ToUtf8(*listing), writer.GetXMLTVListingUtf8());
  EXPECT_NE(listing->find(u"<display-name>Caf\u00E9</display-name>"), std::u16string::npos);
  EXPECT_NE(listing->find(u"frequency=\"-5\""), std::u16string::npos);
}

// Start and stop in the machine's local time, from MJD and BCD, across zones, daylight saving,
// 2038 and the ends of the 16-bit MJD range.
TEST(EITXMLWriter, StartAndStopInLocalTime) {
  struct Case {
    const char* tz;
    Bytes start;
    Bytes duration;
    const char* expectStart;
    const char* expectStop;
  };
  // MJD values below 0x8000 are moved up by 65536: 0x0000 becomes 65536, and 65536 - 40587 = 24949
  // days gives 2038-04-23. 0x8000 itself stays 32768, or -7819 days, in 1948. For the 32-bit
  // limit, 0xFFA2 is day 24855, and 24855 * 86400 + 11648 = 2147483648, one more than a signed
  // 32-bit value holds. The BCD time 25:61 is 93660 seconds, one day plus 02:01.
  const Case cases[] = {
      {"UTC",
       {0xC0, 0x79, 0x12, 0x45, 0x00},
       {0x01, 0x30, 0x00},
       "19931013124500",
       "19931013141500"},
      {"Europe/Paris",
       {0xC0, 0x79, 0x12, 0x45, 0x00},
       {0x01, 0x30, 0x00},
       "19931013134500",
       "19931013151500"},  // summer time ended in September then: UTC+1
      {"America/New_York",
       {0xC0, 0x79, 0x02, 0x00, 0x00},
       {0x00, 0x00, 0x00},
       "19931012220000",
       "19931012220000"},  // the day before
      {"UTC",
       {0xC0, 0x79, 0x23, 0x59, 0x59},
       {0x00, 0x00, 0x01},
       "19931013235959",
       "19931014000000"},  // across midnight
      {"UTC",
       {0xFF, 0xFF, 0x23, 0x00, 0x00},
       {0x02, 0x00, 0x00},
       "20380422230000",
       "20380423010000"},  // last MJD: after 2038-01-19
      {"UTC",
       {0xFF, 0xA2, 0x03, 0x14, 0x08},
       {0x00, 0x00, 0x00},
       "20380119031408",
       "20380119031408"},  // the 32-bit limit itself
      {"UTC",
       {0xFF, 0xA2, 0x03, 0x14, 0x07},
       {0x00, 0x00, 0x02},
       "20380119031407",
       "20380119031409"},
      {"UTC",
       {0x00, 0x00, 0x00, 0x15, 0x00},
       {0x00, 0x30, 0x00},
       "20380423001500",
       "20380423004500"},  // MJD 0: the day after 0xFFFF
      {"UTC",
       {0x7F, 0xFF, 0x00, 0x00, 0x00},
       {0x00, 0x00, 0x00},
       "21280109000000",
       "21280109000000"},  // the last day of the extended range
      {"UTC",
       {0x80, 0x00, 0x00, 0x00, 0x00},
       {0x00, 0x00, 0x00},
       "19480805000000",
       "19480805000000"},  // its first day
      {"UTC",
       {0x9E, 0x8B, 0x00, 0x00, 0x00},
       {0x00, 0x00, 0x00},
       "19700101000000",
       "19700101000000"},  // MJD 40587
      {"Asia/Kolkata",
       {0xC0, 0x79, 0x12, 0x45, 0x00},
       {0x00, 0x00, 0x00},
       "19931013181500",
       "19931013181500"},  // half-hour offset
      {"UTC",
       {0xC0, 0x79, 0x25, 0x61, 0x00},
       {0x00, 0x00, 0x00},
       "19931014020100",
       "19931014020100"},  // BCD taken as it comes: 25:61
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.tz);
    Section s;
    s.events.push_back({1, c.start, c.duration, {ShortEventDescriptor("eng", "X", "")}});
    const pugi::xml_document doc = Parse(Listing({Build(s)}));
    const pugi::xml_node p = doc.child("tv").child("programme");
    // Several cases share a zone, so the message also gives the expected start to identify the
    // case.
    EXPECT_STREQ(p.attribute("start").value(), c.expectStart) << c.tz << " " << c.expectStart;
    EXPECT_STREQ(p.attribute("stop").value(), c.expectStop) << c.tz << " " << c.expectStart;
  }
}

TEST(EITXMLWriter, CategoryWordsAsWritten) {
  // A separate copy of the writer's table, so changing a word there fails here. The spelling must
  // agree letter for letter, as readers of the listing match on these words.
  const char* const words[16] = {nullptr,       "Movie",   "News",
                                 "Show",        "Sports",  "Children",
                                 "Music",       "Arts",    "Politics/Ecomonics",
                                 "Edicational", "Leisure", nullptr,
                                 nullptr,       nullptr,   nullptr,
                                 nullptr};
  for (uint8_t nibble = 0; nibble < 16; ++nibble) {
    Section s;
    // The second entry, 1, would give "Movie" if it were read. For nibbles 0 and 11 to 15, which
    // have no word, a category would then appear where none is expected.
    s.events.push_back({1,
                        Event{}.start,
                        Event{}.duration,
                        {ShortEventDescriptor("eng", "X", ""), ContentDescriptor({nibble, 1})}});
    const pugi::xml_document doc = Parse(Listing({Build(s)}));
    const pugi::xml_node category = doc.child("tv").child("programme").child("category");
    if (words[nibble] == nullptr) {
      EXPECT_FALSE(category) << int{nibble} << ": no category, the second entry is not looked at";
    } else {
      EXPECT_STREQ(category.text().get(), words[nibble]);
      EXPECT_STREQ(category.attribute("lang").value(), "eng");
    }
  }
}

// Children in the order the XMLTV DTD requires: titles, descriptions, categories.
TEST(EITXMLWriter, ProgrammeChildren) {
  struct Case {
    const char* name;
    std::vector<Bytes> descriptors;
    const char* children;
  };
  // The writer first gathers the descriptors of an event and then writes them by kind, so a
  // content descriptor placed first still ends up last. Raw byte lists are tag, length and body;
  // unknown tags are skipped by their length, including a length of 0. A content descriptor with
  // an empty body has no first entry to read and adds nothing.
  const Case cases[] = {
      {"short event then content",
       {ShortEventDescriptor("fre", "A", "B"), ContentDescriptor({1})},
       "title desc category "},
      {"content first",
       {ContentDescriptor({1}), ShortEventDescriptor("fre", "A", "B")},
       "title desc category "},
      {"two languages",
       {ShortEventDescriptor("fre", "A", "B"), ShortEventDescriptor("eng", "C", "D")},
       "title title desc desc "},
      {"two content descriptors",
       {ShortEventDescriptor("fre", "A", "B"), ContentDescriptor({1}), ContentDescriptor({4})},
       "title desc category category "},
      {"content without entries",
       {ShortEventDescriptor("fre", "A", "B"), ContentDescriptor({})},
       "title desc "},
      {"other descriptors ignored",
       {Bytes{0x4E, 3, 1, 2, 3}, ShortEventDescriptor("fre", "A", "B"), Bytes{0x55, 0}},
       "title desc "},
      {"no short event descriptor: an empty title", {ContentDescriptor({2})}, "title category "},
      {"no descriptors", {}, "title "},
  };
  for (const Case& c : cases) {
    Section s;
    s.events.push_back({1, Event{}.start, Event{}.duration, c.descriptors});
    const pugi::xml_document doc = Parse(Listing({Build(s)}));
    EXPECT_EQ(Children(doc.child("tv").child("programme")), c.children) << c.name;
  }
}

TEST(EITXMLWriter, TitlesAndDescriptions) {
  Section s;
  // A leading byte selects the character table: 0x05 means ISO 8859-9, where 0xD0 is U+011E, and
  // 0x10 0x00 0x02 means ISO 8859-2, where 0xB1 is U+0105. The second string needs its explicit
  // length of 4 because it contains a zero byte, which would otherwise end it.
  s.events.push_back({1,
                      Event{}.start,
                      Event{}.duration,
                      {ShortEventDescriptor("fre", "A", ""),
                       ShortEventDescriptor("deu", "\x05\xD0", std::string("\x10\x00\x02\xB1", 4)),
                       ShortEventDescriptor("eng", "", "x")}});
  const pugi::xml_document doc = Parse(Listing({Build(s)}));
  const pugi::xml_node p = doc.child("tv").child("programme");
  std::vector<std::string> titles, descs, langs;
  for (auto t : p.children("title")) {
    titles.push_back(t.text().get());
    langs.push_back(t.attribute("lang").value());
  }
  for (auto d : p.children("desc")) {
    descs.push_back(d.text().get());
    langs.push_back(d.attribute("lang").value());
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"A", "\u011E", ""}));
  EXPECT_EQ(descs, (std::vector<std::string>{"", "\u0105", "x"}));
  // Titles are collected before descriptions, so the three languages appear twice. An empty name
  // or text still produces its element, which keeps both lists at three.
  EXPECT_EQ(langs, (std::vector<std::string>{"fre", "deu", "eng", "fre", "deu", "eng"}));
}

TEST(EITXMLWriter, EventsInSectionAndEventOrder) {
  Section a, b;
  // The events have the same times and the id is not written out, so the titles are what shows
  // their order.
  for (uint16_t id : {1, 2, 3})
    a.events.push_back({id,
                        Event{}.start,
                        Event{}.duration,
                        {ShortEventDescriptor("eng", "a" + std::to_string(id), "")}});
  b.events.push_back({9, Event{}.start, Event{}.duration, {ShortEventDescriptor("eng", "b", "")}});
  const pugi::xml_document doc = Parse(Listing({Build(a), Build(b)}));
  std::string titles;
  for (auto p : doc.child("tv").children("programme")) {
    titles += std::string(p.child("title").text().get()) + " ";
    EXPECT_STREQ(p.attribute("channel").value(), "Das Erste");
  }
  EXPECT_EQ(titles, "a1 a2 a3 b ");
}

TEST(EITXMLWriter, SectionWithoutEventsAddsNothing) {
  Section s;  // section_length 15
  const Bytes bytes = Build(s);
  // 14 header bytes and 4 CRC bytes. section_length counts what follows its own field, 18 - 3 =
  // 15, which leaves no room for events.
  ASSERT_EQ(bytes.size(), 18u);
  EXPECT_EQ(Listing({bytes}), std::string(kHeader) + "</tv>");
}

TEST(EITXMLWriter, MarkupIsEscapedAndForbiddenCharactersReplaced) {
  Section s;
  // The description literal is split after \x1F and \x8A because a hex escape takes in following
  // hex digits, and b and c are such digits. The length 6 covers the table byte 0x05 and five text
  // bytes.
  s.events.push_back({1,
                      Event{}.start,
                      Event{}.duration,
                      {ShortEventDescriptor("e\x01g", "Tom & \"Jerry\" <1>",
                                            std::string("\x05\x01\x1F"
                                                        "b\x8A"
                                                        "c",
                                                        6))}});
  const std::string text = Listing({Build(s)}, {u"A & B <\"C\">", 1});
  const pugi::xml_document doc = Parse(text);
  const pugi::xml_node tv = doc.child("tv");
  // pugixml resolves entities, so these comparisons use the plain characters. The search in the
  // raw text at the end shows that they were really escaped.
  EXPECT_STREQ(tv.child("channel").attribute("id").value(), "A & B <\"C\">");
  EXPECT_STREQ(tv.child("channel").child("display-name").text().get(), "A & B <\"C\">");
  EXPECT_STREQ(tv.child("programme").attribute("channel").value(), "A & B <\"C\">");
  EXPECT_STREQ(tv.child("programme").child("title").text().get(), "Tom & \"Jerry\" <1>");
  // The language code does not pass through the DVB text decoder: its bytes are taken as ISO
  // 8859-1, and 0x01 is then replaced as a character XML cannot carry.
  EXPECT_STREQ(tv.child("programme").child("title").attribute("lang").value(), "e\uFFFDg");
  // ISO 8859-9 text: the C0 controls XML cannot carry become U+FFFD, the DVB line break stays.
  EXPECT_STREQ(tv.child("programme").child("desc").text().get(), "\uFFFD\uFFFDb\u008Ac");
  EXPECT_NE(text.find("A &amp; B &lt;"), std::string::npos) << text;
}

// Lengths inside the section that point past its bytes: the bad part is cut off, what came
// before it stays, and the log says which loop overran.
TEST(EITXMLWriter, MalformedLengthsAreCutShort) {
  const std::string kDescriptorLine = "The rest of descriptor length is negative. Parser error?!";
  const std::string kEventLine =
      "The rest of program descriptor loop length is negative. Parser error?!";
  struct Case {
    const char* name;
    // Offsets count from the start of the section. b[2] is the low byte of section_length, 71 when
    // undamaged, so adding 40 or subtracting 20 does not carry into the high byte.
    std::function<void(Bytes&)> damage;  // applied to a section of two good events
    // A name length of 60 is cut to the 6 bytes left in its descriptor: "One", the text length
    // byte 0x02, which becomes U+FFFD, and "d1". In "|Two" the first event lost its short event
    // descriptor and got the empty title. With 0xFFF the first event takes in the second, whose
    // bytes are walked as descriptors until one overruns, so both kinds of line are logged.
    const char* titles;                  // titles of the programmes, "|" between programmes
    int descriptorLines;
    // Counted apart from the descriptor lines because the two loops fail separately. A second
    // event that claims 18 descriptor bytes instead of 16 brings the consumed count to 28 + 12 +
    // 18 = 58 of 56, which logs one event line, yet its two descriptors are complete and stay.
    int eventLines;
  };
  // Layout of the undamaged section: header 14; event 1 at 14 (12 + descriptors: short event
  // "fre" "One" "d1" = 2 + 3 + 1 + 3 + 1 + 2 = 12, content 4); event 2 at 42 (12 + 12 + 4); CRC.
  const Case cases[] = {
      {"undamaged", [](Bytes&) {}, "One|Two", 0, 0},
      {"first descriptor length past the event's descriptors", [](Bytes& b) { b[14 + 13] = 40; },
       "|Two", 1, 0},
      {"content descriptor length past the event's descriptors",
       [](Bytes& b) { b[14 + 12 + 12 + 1] = 9; }, "One|Two", 1, 0},
      {"event name length past the descriptor", [](Bytes& b) { b[14 + 12 + 5] = 60; },
       "One\uFFFDd1|Two", 1, 0},
      {"second event's descriptors past the event loop", [](Bytes& b) { b[42 + 11] = 200; },
       "One|Two", 0, 1},
      {"second event's descriptors end inside the CRC", [](Bytes& b) { b[42 + 11] = 16 + 2; },
       "One|Two", 0, 1},
      {"section_length longer than the bytes", [](Bytes& b) { b[2] += 40; }, "One|Two", 0, 1},
      {"event loop ends inside the second event's header", [](Bytes& b) { b[2] -= 20; }, "One", 0,
       1},
      {"descriptors_loop_length 0xFFF", [](Bytes& b) { b[14 + 10] |= 0x0F, b[14 + 11] = 0xFF; },
       "One", 1, 1},
  };
  for (const Case& c : cases) {
    Section s;
    s.events.push_back({1,
                        Event{}.start,
                        Event{}.duration,
                        {ShortEventDescriptor("fre", "One", "d1"), ContentDescriptor({1})}});
    s.events.push_back({2,
                        Event{}.start,
                        Event{}.duration,
                        {ShortEventDescriptor("fre", "Two", "d2"), ContentDescriptor({2})}});
    Bytes bytes = Build(s);
    // The damage offsets hold just for this layout, so a different size stops the test before
    // bytes are changed.
    ASSERT_EQ(bytes.size(), 14u + 28 + 28 + 4);
    c.damage(bytes);
    // Discards earlier lines, so the drain after Listing returns what this case logged.
    DrainLog();
    const pugi::xml_document doc = Parse(Listing({bytes}));
    const std::vector<std::string> log = DrainLog();
    std::string titles;
    // The separator depends on the programme's position as well as on `titles` being empty. After
    // an empty first title the string is still empty, and testing that alone would turn "|Two"
    // into "Two".
    for (auto p : doc.child("tv").children("programme"))
      titles += std::string(titles.empty() && p == doc.child("tv").child("programme") ? "" : "|") +
                p.child("title").text().get();
    EXPECT_EQ(titles, c.titles) << c.name;
    EXPECT_EQ(CountContaining(log, kDescriptorLine), c.descriptorLines) << c.name;
    EXPECT_EQ(CountContaining(log, kEventLine), c.eventLines) << c.name;
  }
}

// Every prefix of a good section, fed with its true length: nothing is read past it.
TEST(EITXMLWriter, TruncatedBuffersStayInside) {
  Section s;
  for (uint16_t id : {1, 2})
    s.events.push_back({id,
                        Event{}.start,
                        Event{}.duration,
                        {ShortEventDescriptor("fre", "Title", "Text"), ContentDescriptor({1})}});
  const Bytes bytes = Build(s);
  // Runs from no bytes at all, where the writer returns before reading, up to the complete
  // section. Cuts fall inside the header, event headers, descriptors and the CRC.
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const Bytes prefix(bytes.begin(), bytes.begin() + n);  // exact size: ASan sees any overrun
    CQMTSEPGEITXMLWriter writer(kInfo);
    writer.AddEITSection(prefix.data(), prefix.size());
    // No content is compared; Parse checks that the listing stays well formed wherever the section
    // was cut.
    Parse(writer.GetXMLTVListingUtf8());
  }
  // The cut sections log overruns, which are thrown away here so that they do not reach a later
  // test's counts.
  DrainLog();
}

// The listing validates against the XMLTV DTD extended by the channel's frequency attribute.
TEST(EITXMLWriter, ListingValidatesAgainstTheXmltvDtd) {
  const fs::path dtd = fs::path(QM_SOURCE_DIR) / "plugin/epg/xmltv_listing.dtd";
  // Validation needs both the installed DTD and the xmllint program; where either is absent the
  // test is skipped, not failed.
  if (!fs::exists("/usr/share/xmltv/xmltv.dtd") ||
      std::system("xmllint --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "xmllint or /usr/share/xmltv/xmltv.dtd missing (scripts/install-deps)";
  Section s;
  s.events.push_back({1,
                      Event{}.start,
                      Event{}.duration,
                      {ContentDescriptor({1}), ShortEventDescriptor("fre", "A & B", ""),
                       ShortEventDescriptor("eng", "C", "D")}});
  // An event without descriptors is included because the DTD requires a title, so this one
  // validates through the empty title the writer adds.
  s.events.push_back({2, Event{}.start, Event{}.duration, {}});
  const fs::path file =
      fs::temp_directory_path() / ("qm_epg_dtd_" + std::to_string(getpid()) + ".xml");
  // The unnamed stream is closed at the end of the statement, so xmllint reads a complete file.
  std::ofstream(file, std::ios::binary) << Listing({Build(s)}, {u"Caf\u00E9 & Co", 474000000});
  const std::string command =
      "xmllint --noout --dtdvalid '" + dtd.string() + "' '" + file.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  // system returns a wait status, not an exit code: the command must have ended normally before
  // its exit code can be read, and 0 means the file validated.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  // Without the extension the frequency attribute is what the packaged DTD rejects.
  const std::string bare = "xmllint --noout --dtdvalid /usr/share/xmltv/xmltv.dtd '" +
                           file.string() + "' >/dev/null 2>&1";
  const int bareStatus = std::system(bare.c_str());
  EXPECT_FALSE(WIFEXITED(bareStatus) && WEXITSTATUS(bareStatus) == 0);
  // Reached even after a failed check, since the EXPECT macros do not leave the function.
  fs::remove(file);
}

}  // namespace
