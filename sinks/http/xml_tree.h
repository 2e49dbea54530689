// A small XML element tree for the documents the sink serves (/guide.xml, /device.xml) and for
// the listing files it reads on Windows, where no XML library of ours exists.
//
// Saving writes what pugixml's indented format gave before, byte for byte (the Linux tests
// compare the two): the declaration, then one element per line indented by two spaces; an element
// with text as "<name>text</name>", one with neither text nor children as "<name />"; an element
// with children is written with its children only (the documents served hold no mixed content).
// Escaping:
// in text "&", "<", ">" and control characters as "&#NN;"; in attribute values (in double quotes)
// "&", "<", '"' and every control character (tab, line feed, carriage return among them).
//
// Parsing reads the subset of XML 1.0 that listing files use: a declaration, comments,
// processing instructions and a document type declaration (all skipped), elements, attributes in
// single or double quotes, character data with the five predefined and numeric character
// references, and CDATA sections. An element's text is its first run of character data that is
// not only white space, as pugixml's child_value gives it. Line ends become "\n"; in attribute
// values literal white space becomes a space. Input is UTF-8 (a byte-order mark is skipped), or
// UTF-16 with its byte-order mark or an "<?xml" in UTF-16, or ISO 8859-1 when the declaration
// says so; bytes that are not UTF-8 are kept as they are. An unknown entity is kept as written.
// Anything malformed (an unclosed or mismatched element, nesting deeper than kMaxXmlDepth)
// yields nullopt.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::http_sink {

inline constexpr size_t kMaxXmlDepth = 64;

struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;
  bool hasText = false;  // an empty text still gives "<name></name>"
  std::vector<XmlElement> children;

  explicit XmlElement(std::string elementName = {}) : name(std::move(elementName)) {}

  XmlElement& AddChild(std::string childName);
  XmlElement& AddAttribute(std::string attributeName, std::string value);
  XmlElement& SetText(std::string value);
  // The value of an attribute; nullptr when the element has none of that name.
  const std::string* Attribute(std::string_view attributeName) const;
  // The first child of that name; nullptr when none.
  const XmlElement* Child(std::string_view childName) const;
};

// The document: '<?xml version="1.0" encoding="UTF-8"?>' and `root`, as described above.
std::string SaveXml(const XmlElement& root);

// The root element of a document; nullopt when it is not well-formed in the subset above.
std::optional<XmlElement> ParseXml(std::string_view document);

}  // namespace qm::http_sink
