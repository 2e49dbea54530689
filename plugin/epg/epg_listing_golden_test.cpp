// The listing of fixed sections, compared byte for byte with the golden file written on Linux,
// so that every system that runs this test writes the same listing (same programmes, same
// escaping). Texts select their character table (UTF-8, ISO 8859-1), as the system's own
// default table depends on a code page every system provides. Needs no XML library.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "plugin/epg/eit_test_support.h"
#include "plugin/epg/epg_eit_xml_writer.h"

namespace {

namespace fs = std::filesystem;
using epg_test::Build;
using epg_test::Bytes;
using epg_test::ContentDescriptor;
using epg_test::Event;
using epg_test::ScopedTimeZone;
using epg_test::Section;
using epg_test::ShortEventDescriptor;

const fs::path kGolden = fs::path(QM_SOURCE_DIR) / "plugin/epg/testdata/listing_golden.xml";

const std::string kUtf8 = "\x15";
const std::string kLatin1 = std::string("\x10\x00\x01", 3);

std::vector<Bytes> GoldenSections() {
  Section a;
  a.events.push_back({1,
                      {0xC0, 0x79, 0x12, 0x45, 0x00},
                      {0x01, 0x30, 0x00},
                      {ShortEventDescriptor("deu", kUtf8 + "Tagesschau", kUtf8 + "Nachrichten"),
                       ContentDescriptor({2})}});
  // Two languages, several categories (one nibble without a word), out of DTD order.
  a.events.push_back(
      {2,
       {0xC0, 0x79, 0x14, 0x15, 0x00},
       {0x00, 0x45, 0x30},
       {ContentDescriptor({1, 11, 4}),
        ShortEventDescriptor("deu", kUtf8 + "Der Film", kUtf8 + "Ärger, € und 日本"),
        ShortEventDescriptor("eng", kLatin1 + "The film \xE9t\xE9", kLatin1 + "Caf\xE9")}});
  Section b;
  b.sectionNumber = 1;
  b.lastSectionNumber = 1;
  // No short event descriptor: one empty title. Then empty name and text.
  b.events.push_back({3, {0xC0, 0x7A, 0x00, 0x00, 0x00}, {0x00, 0x10, 0x00}, {}});
  b.events.push_back({4,
                      {0xC0, 0x7A, 0x00, 0x10, 0x00},
                      {0x00, 0x10, 0x00},
                      {ShortEventDescriptor("fra", "", "")}});
  // Markup, quotes, tab, line feed, carriage return and controls XML cannot carry.
  b.events.push_back({5,
                      {0x00, 0x10, 0x23, 0x59, 0x59},  // a date after 2038-04-22
                      {0x00, 0x00, 0x02},
                      {ShortEventDescriptor("e\x01g", kUtf8 + "Tom & \"Jerry\" <1> 'x' ]]>",
                                            kUtf8 + "a\tb\nc\rd\x01" + "e\x1F" + "f")}});
  return {Build(a), Build(b)};
}

std::string GoldenListing() {
  ScopedTimeZone utc("UTC");
  CQMTSEPGEITXMLWriter writer({u"A & B <\"C\"> 'd'\tE\r\nF", 474000000});
  for (const Bytes& s : GoldenSections()) writer.AddEITSection(s.data(), s.size());
  return writer.GetXMLTVListingUtf8();
}

TEST(EITXMLWriterGolden, FixedSectionsGiveTheGoldenListing) {
  std::ifstream in(kGolden, std::ios::binary);
  EXPECT_TRUE(in) << "golden listing missing: " << kGolden.string();
  const std::string golden{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::string listing = GoldenListing();
  if (listing != golden) {
    const fs::path actual = fs::temp_directory_path() / "listing_golden.actual.xml";
    std::ofstream(actual, std::ios::binary) << listing;
    FAIL() << "the listing differs from " << kGolden.string() << "; this system's listing is in "
           << actual.string();
  }
}

// The UTF-16 form carries the same document.
TEST(EITXMLWriterGolden, Utf16ListingIsTheSameDocument) {
  ScopedTimeZone utc("UTC");
  CQMTSEPGEITXMLWriter writer({u"A & B <\"C\"> 'd'\tE\r\nF", 474000000});
  for (const Bytes& s : GoldenSections()) writer.AddEITSection(s.data(), s.size());
  int32_t length = 0;
  const std::unique_ptr<std::u16string> wide = writer.GetXMLTVListing(&length);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(static_cast<std::size_t>(length), wide->size());
  EXPECT_EQ(qm::platform::Utf16ToUtf8(*wide), writer.GetXMLTVListingUtf8());
}

}  // namespace
