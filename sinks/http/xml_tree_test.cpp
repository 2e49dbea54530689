// The element tree of the served documents and of the listing files on Windows: what it writes
// reads back the same, the subset of XML the listing files use is read, and anything malformed
// is refused.
#include "sinks/http/xml_tree.h"

#include <gtest/gtest.h>

#include <string>

#include "sinks/http/ssdp.h"
#include "sinks/http/xml_tree_test_support.h"

namespace qm::http_sink {
namespace {

// An empty text is written as "<desc></desc>" and reads back as no text (as with any reader).
XmlElement Sample(const std::string& text, const std::string& attribute,
                  const std::string& desc = "") {
  XmlElement root("tv");
  root.AddAttribute("generator-info-name", "Quillmarsh");
  // This reference is good only until the next AddChild on root, so programme is completed before
  // "empty" is added.
  auto& programme = root.AddChild("programme");
  programme.AddAttribute("start", "20250115203000 +0100").AddAttribute("note", attribute);
  // AddChild returns the new child and the other calls return the element they act on, so the
  // language and the text both land on title.
  programme.AddChild("title").AddAttribute("lang", "deu").SetText(text);
  programme.AddChild("desc").SetText(desc);
  root.AddChild("empty");
  return root;
}

// Saves a tree, parses it and compares dumps. The line feed and tab in an attribute survive only
// because they are written as references; in text they are written literally and read back as they
// are. The outer spaces of the last case survive because the reader keeps a text run whole.
TEST(XmlTreeTest, WhatItWritesReadsBackTheSame) {
  const std::pair<const char*, const char*> cases[] = {
      {"Tagesschau & Wetter", "a & b"},
      {"<b>bold</b> \"quoted\" 'single'", "<tag> \"q\" 'a'"},
      {"Fr\xC3\xBChst\xC3\xBC"
       "ck \xE2\x82\xAC \xF0\x9F\x93\xBA",
       "caf\xC3\xA9"},
      {"two\nlines\tand tab", "tab\there line\nfeed"},
      {"  spaces kept  ", " x "},
  };
  for (const auto& [text, attribute] : cases) {
    // Passes a non-empty desc, because an empty one would come back with hasText false.
    const XmlElement tree = Sample(text, attribute, "d");
    const std::string saved = SaveXml(tree);
    const auto read = ParseXml(saved);
    ASSERT_TRUE(read) << saved;
    EXPECT_EQ(DumpXml(*read), DumpXml(tree)) << saved;
  }
}

// Pins the exact bytes without help from the reader. '>' is escaped in the title but stays literal
// in the note attribute, the quote only has to be escaped in the attribute, and desc with empty
// text differs from "empty", which has none.
TEST(XmlTreeTest, WritesIndentedElementsAndEscapes) {
  EXPECT_EQ(SaveXml(Sample("a<b>&c", "x\"<y>&z")),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<tv generator-info-name=\"Quillmarsh\">\n"
            "  <programme start=\"20250115203000 +0100\" note=\"x&quot;&lt;y>&amp;z\">\n"
            "    <title lang=\"deu\">a&lt;b&gt;&amp;c</title>\n"
            "    <desc></desc>\n"
            "  </programme>\n"
            "  <empty />\n"
            "</tv>\n");
}

TEST(XmlTreeTest, ReadsTheSubsetOfXmlTheListingFilesUse) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string document;
    const char* dump;  // nullptr: refused
  };
  // A dump is the name, the attributes in square brackets with a space after each, the text in
  // braces if there is any, and the children in parentheses. For example, r[a="1" ]{t}() is an
  // element r with one attribute, the text t and no children.
  const Case cases[] = {
      {"listing as the plug-in writes it",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tv><programme start=\"1\">"
       "<title lang=\"deu\">A &amp; B</title><desc lang=\"deu\"></desc></programme></tv>",
       "tv[](programme[start=\"1\" ](title[lang=\"deu\" ]{A & B}()desc[lang=\"deu\" ]()))"},
      {"prolog, comments, processing instructions and white space",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- c -->\n<!DOCTYPE tv SYSTEM \"xmltv.dtd\" "
       "[<!ELEMENT tv ANY>]>\n<tv>\n  <a x='1'>t</a><!-- in -->\n  <?pi x?>\n</tv>\n<!-- end -->",
       "tv[](a[x=\"1\" ]{t}())"},
      {"references and CDATA",
       "<r><a>&lt;&#65;&#x20AC;&quot;&apos;&gt;</a><b><![CDATA[<x>&]]></b></r>",
       "r[](a[]{<A\xE2\x82\xAC\"'>}()b[]{<x>&}())"},
      {"unknown entity kept as written", "<r a=\"&nbsp;\">&nbsp;x</r>",
       "r[a=\"&nbsp;\" ]{&nbsp;x}()"},
      {"line ends in text and white space in attributes", "<r a=\"x\ty\r\nz\">1\r\n2\r3</r>",
       "r[a=\"x y z\" ]{1\n2\n3}()"},
      {"first run of text only", "<r>one<b/>two</r>", "r[]{one}(b[]())"},
      {"UTF-16 with byte-order mark", "\xFF\xFE<\0r\0>\0\xFC\0<\0/\0r\0>\0"s, "r[]{\xC3\xBC}()"},
      {"UTF-16 without mark", "<\0?\0x\0m\0l\0?\0>\0<\0r\0/\0>\0"s, "r[]()"},
      {"ISO 8859-1 as declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>\xFC</r>",
       "r[]{\xC3\xBC}()"},
      {"undeclared 8-bit bytes kept", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><r>\xFC</r>",
       "r[]{\xFC}()"},
      {"mismatched end tag", "<r><a></b></r>", nullptr},
      {"unclosed element", "<r><a></a>", nullptr},
      {"two roots", "<r/><s/>", nullptr},
      {"text after the root", "<r/>x", nullptr},
      {"unquoted attribute", "<r a=1/>", nullptr},
      {"no element", "<?xml version=\"1.0\"?>", nullptr},
      {"unterminated comment", "<r><!-- x</r>", nullptr},
  };
  // In the white space case the tab and the CR LF pair of the attribute each give one space, "x y
  // z", while the text "1\r\n2\r3" keeps its lines as "1\n2\n3".
  for (const Case& c : cases) {
    const auto read = ParseXml(c.document);
    if (c.dump == nullptr) {
      // On failure the message shows the tree that was accepted by mistake.
      EXPECT_FALSE(read) << c.name << ": " << (read ? DumpXml(*read) : "");
    } else {
      // Stops the whole test at the first refused document, since the dump below needs a value.
      ASSERT_TRUE(read) << c.name;
      EXPECT_EQ(DumpXml(*read), c.dump) << c.name;
    }
  }
}

TEST(XmlTreeTest, NestingIsBounded) {
  // The root is level 1, so 64 nested elements put the innermost exactly at kMaxXmlDepth. The
  // extra pair around them makes it 65, which Element refuses before reading the name.
  std::string deep;
  for (size_t i = 0; i < kMaxXmlDepth; ++i) deep += "<a>";
  for (size_t i = 0; i < kMaxXmlDepth; ++i) deep += "</a>";
  EXPECT_TRUE(ParseXml(deep));
  EXPECT_FALSE(ParseXml("<a>" + deep + "</a>")) << "one level more than the bound";
}

TEST(XmlTreeTest, DeviceDescriptionReadsBackWithTheDevicesFields) {
  // The friendly name holds an ampersand, a two-byte character and angle brackets, so it comes
  // back intact only if writing escapes and reading resolves them.
  const std::string xml = MakeDeviceXml({0x1051A1BC,
                                         "Stube & K\xC3\xBC"
                                         "che <1>",
                                         "Quillmarsh", "HDHR3-EU", "HDHR3-EU"},
                                        "http://10.0.0.1:8089");
  const auto root = ParseXml(xml);
  ASSERT_TRUE(root) << xml;
  EXPECT_EQ(root->name, "root");
  // Attribute and Child return nullptr for a missing name, so each result is asserted before it is
  // dereferenced.
  ASSERT_NE(root->Attribute("xmlns"), nullptr);
  EXPECT_EQ(*root->Attribute("xmlns"), "urn:schemas-upnp-org:device-1-0");
  // Points into the tree owned by root, which has to stay alive and unchanged while the fields are
  // checked.
  const XmlElement* device = root->Child("device");
  ASSERT_NE(device, nullptr);
  // The expected presentationURL is the base address passed in above plus a slash. The UDN is
  // taken from DeviceUdn, so this checks that the document agrees with that function and not a
  // fixed text.
  const std::pair<const char*, std::string> fields[] = {
      {"friendlyName",
       "Stube & K\xC3\xBC"
       "che <1>"},
      {"serialNumber", "1051A1BC"},
      {"UDN", DeviceUdn(0x1051A1BC)},
      {"presentationURL", "http://10.0.0.1:8089/"},
  };
  for (const auto& [name, value] : fields) {
    const XmlElement* field = device->Child(name);
    ASSERT_NE(field, nullptr) << name;
    EXPECT_EQ(field->text, value) << name;
  }
}

}  // namespace
}  // namespace qm::http_sink
