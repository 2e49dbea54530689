// Tests of the XML element tree: a tree as one line of text, so that two trees compare with a
// readable difference.
#pragma once

#include <string>

#include "sinks/http/xml_tree.h"

namespace qm::http_sink {

// name[attr="value" ...]{text}(children...); {text} only when the element has text.
inline std::string DumpXml(const XmlElement& element) {
  std::string out = element.name + "[";
  for (const auto& [name, value] : element.attributes) out += name + "=\"" + value + "\" ";
  out += "]";
  if (element.hasText) out += "{" + element.text + "}";
  out += "(";
  for (const XmlElement& child : element.children) out += DumpXml(child);
  return out + ")";
}

}  // namespace qm::http_sink
