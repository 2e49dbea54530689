#include "plugin/epg/xml_markup.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

TEST(XmlMarkup, ElementsAndEscaping) {
  struct Case {
    const char* what;
    std::function<void(XmlMarkup&)> build;
    std::string expected;
  };
  const Case cases[] = {
      {"element without content", [](XmlMarkup& m) { m.StartElement("a"); }, "<a/>"},
      {"empty text still gives both tags",
       [](XmlMarkup& m) {
         m.StartElement("a");
         m.Text("");
       },
       "<a></a>"},
      {"text escapes &, < and > only",
       [](XmlMarkup& m) {
         m.StartElement("a");
         m.Text("x & <y> \"'\t\r\n]]>");
       },
       "<a>x &amp; &lt;y&gt; \"'\t\r\n]]&gt;</a>"},
      {"attribute escapes &, <, quote and the white space a reader would normalise",
       [](XmlMarkup& m) {
         m.StartElement("a");
         m.Attribute("v", "x & <y> \"'\t\r\n");
       },
       "<a v=\"x &amp; &lt;y> &quot;'&#09;&#13;&#10;\"/>"},
      {"nesting closes innermost first",
       [](XmlMarkup& m) {
         m.StartElement("a");
         m.Attribute("k", "1");
         m.StartElement("b");
         m.Text("t");
         m.EndElement();
         m.StartElement("c");
       },
       "<a k=\"1\"><b>t</b><c/></a>"},
      {"an attribute after content is dropped, not written into the text",
       [](XmlMarkup& m) {
         m.StartElement("a");
         m.Text("t");
         m.Attribute("late", "x");
       },
       "<a>t</a>"},
      {"declaration",
       [](XmlMarkup& m) {
         m.Declaration();
         m.StartElement("tv");
       },
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tv/>"},
      {"text and end outside any element are ignored",
       [](XmlMarkup& m) {
         m.Text("x");
         m.EndElement();
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XmlMarkup m;
    c.build(m);
    EXPECT_EQ(m.Closed(), c.expected);
  }
}

TEST(XmlMarkup, ClosedLeavesTheDocumentOpenForMore) {
  XmlMarkup m;
  m.StartElement("tv");
  m.StartElement("p");
  m.EndElement();
  EXPECT_EQ(m.Closed(), "<tv><p/></tv>");
  m.StartElement("p");
  m.Text("2");
  EXPECT_EQ(m.Closed(), "<tv><p/><p>2</p></tv>");
}

}  // namespace
