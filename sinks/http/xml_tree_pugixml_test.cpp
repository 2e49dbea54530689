// The element tree against pugixml, an XML library nobody here wrote (Linux only: it exists only
// there): the documents the sink serves are what pugixml writes and reads, and our reader, which
// reads the listing files on Windows, gives the same elements as pugixml on the same files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>

#include "sinks/http/listing_file.h"
#include "sinks/http/ssdp.h"
#include "sinks/http/xml_tree.h"
#include "sinks/http/xml_tree_test_support.h"

namespace qm::http_sink {
namespace {

// Copies the tree in order, attributes first, since both outputs are compared as strings. The
// parent is passed by value because an xml_node is only a handle into the document.
void ToPugi(const XmlElement& element, pugi::xml_node parent) {
  auto node = parent.append_child(element.name.c_str());
  for (const auto& [name, value] : element.attributes) {
    node.append_attribute(name.c_str()) = value.c_str();
  }
  // Assigning even an empty string creates a text node, which makes pugixml write separate start
  // and end tags. Skipping it when hasText is false gives the self-closing form.
  if (element.hasText) node.text() = element.text.c_str();
  for (const XmlElement& child : element.children) ToPugi(child, node);
}

std::string SavedByPugixml(const XmlElement& root) {
  pugi::xml_document document;
  // Appended explicitly because pugixml would otherwise write a default declaration of its own,
  // without the encoding. The attribute order matters as well, as the comparison is byte for byte.
  auto declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
  ToPugi(root, document);
  std::ostringstream out;
  // The two-space indent has to match kIndent; pugixml's default is a tab.
  document.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

TEST(XmlTreePugixmlTest, WritesWhatPugixmlWrites) {
  // Each pair is a text and an attribute value, because the two are escaped differently: a tab
  // stays literal in text and becomes "&#09;" in an attribute. The literal is split before "ck"
  // because c is a hex digit and would be read as part of the \xBC escape.
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"},
      {"& < > \" '", "& < > \" '"},
      {"tab\tline\nreturn\r", "tab\tline\nreturn\r"},
      {"control \x01\x1F", "control \x01\x1F"},
      {"Fr\xC3\xBChst\xC3\xBC"
       "ck",
       "caf\xC3\xA9"},
      {"", ""},
  };
  for (const auto& [text, attribute] : cases) {
    XmlElement root("tv");
    root.AddAttribute("a", attribute);
    auto& programme = root.AddChild("programme");
    programme.AddChild("title").AddAttribute("lang", attribute).SetText(text);
    programme.AddChild("desc").SetText("");
    root.AddChild("empty");
    // Three levels below the root, with text only in the innermost, check the indentation of the
    // start and end tags of elements that hold children.
    root.AddChild("nested").AddChild("deeper").AddChild("deepest").SetText(text);
    EXPECT_EQ(SaveXml(root), SavedByPugixml(root)) << text;
  }
}

// The listing files: pugixml reads them on Linux (LoadListingFile), our reader on Windows.
TEST(XmlTreePugixmlTest, ReadsListingFilesAsPugixmlDoes) {
  using namespace std::string_literals;
  // Well-formed and malformed documents are mixed, since both readers must also refuse the same
  // input. The UTF-16 document needs the s suffix, or the string would end at its first NUL byte.
  const std::string documents[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tv generator-info-name=\"Quillmarsh\">"
      "<channel id=\"Das Erste HD\" frequency=\"506000000\"><display-name>Das Erste HD"
      "</display-name></channel><programme channel=\"Das Erste HD\" start=\"20250115203000\" "
      "stop=\"20250115211500\"><title lang=\"deu\">Tagesschau &amp; Wetter</title>"
      "<desc lang=\"deu\">Nachrichten</desc><title lang=\"eng\">News</title><desc lang=\"eng\">"
      "</desc><category lang=\"en\">Edicational</category></programme></tv>",
      "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!DOCTYPE tv SYSTEM \"xmltv.dtd\">\n<!-- c -->\n"
      "<tv>\n  <programme start='1'>\n    <title>A&#10;B&#x20AC;&lt;</title>\n  </programme>\n"
      "</tv>\n",
      "<tv><programme a=\"x\ty\r\nz\"><title><![CDATA[<raw> & ]]></title><desc>1\r\n2</desc>"
      "</programme></tv>",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><tv><title>Fr\xFC"
      "hst\xFC"
      "ck</title></tv>",
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?><tv><title>Fr\xFC</title></tv>",
      "\xFF\xFE<\0t\0v\0>\0<\0t\0>\0\xFC\0<\0/\0t\0>\0<\0/\0t\0v\0>\0"s,
      "<tv><title>one<b/>two</title><x>  </x></tv>",
      "<tv><programme></tv>",
      "<tv><a></b></tv>",
      "",
  };
  // LoadListingFile takes a path, so each document goes through this one file, which is
  // overwritten every round.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / "qm_xml_tree_pugixml_test.xml";
  for (const std::string& document : documents) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is loaded below.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << document;
    const auto byPugixml = LoadListingFile(file.string());
    const auto ours = ParseXml(document);
    // Two refusals count as agreement. The assertion must come before the dumps, because byPugixml
    // is dereferenced when only ours is tested.
    ASSERT_EQ(ours.has_value(), byPugixml.has_value()) << document;
    if (ours) {
      EXPECT_EQ(DumpXml(*ours), DumpXml(*byPugixml)) << document;
    }
  }
  std::filesystem::remove(file);
}

// Reads the description with pugixml, so an error shared by our writer and our reader would still
// show.
TEST(SsdpTest, DeviceDescriptionIsUpnpXmlWithTheDevicesFields) {
  const std::string xml = MakeDeviceXml({0x1051A1BC,
                                         "Stube & K\xC3\xBC"
                                         "che",
                                         "Quillmarsh", "HDHR3-EU", "HDHR3-EU"},
                                        "http://10.0.0.1:8089");
  pugi::xml_document document;
  ASSERT_TRUE(document.load_string(xml.c_str())) << xml;
  // Missing nodes and attributes in pugixml give empty handles and empty strings, so an absent
  // element fails its comparison below instead of crashing the lookup.
  const auto root = document.child("root");
  EXPECT_STREQ(root.attribute("xmlns").value(), "urn:schemas-upnp-org:device-1-0");
  EXPECT_STREQ(root.child("specVersion").child_value("major"), "1");
  EXPECT_STREQ(root.child_value("URLBase"), "http://10.0.0.1:8089");
  const auto device = root.child("device");
  EXPECT_STREQ(device.child_value("deviceType"), kMediaServerType);
  EXPECT_STREQ(device.child_value("friendlyName"),
               "Stube & K\xC3\xBC"
               "che");
  EXPECT_STREQ(device.child_value("manufacturer"), "Quillmarsh");
  EXPECT_STREQ(device.child_value("modelName"), "HDHR3-EU");
  // The number passed in as 0x1051A1BC is expected as upper-case hex digits without a prefix.
  EXPECT_STREQ(device.child_value("serialNumber"), "1051A1BC");
  EXPECT_EQ(device.child_value("UDN"), DeviceUdn(0x1051A1BC));
}

}  // namespace
}  // namespace qm::http_sink
