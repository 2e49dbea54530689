/*
 * Parses the file with pugixml, then copies its document element and everything below it
 * recursively into an XmlElement tree, dropping nodes other than elements and text.
 */
#include <pugixml.hpp>

#include "sinks/http/listing_file.h"

namespace qm::http_sink {
namespace {

void Copy(const pugi::xml_node& from, XmlElement& to) {
  to.name = from.name();
  for (const auto& attribute : from.attributes()) {
    to.AddAttribute(attribute.name(), attribute.value());
  }
  for (const auto& child : from.children()) {
    const auto type = child.type();
    if (type == pugi::node_element) {
      Copy(child, to.AddChild({}));
    } else if ((type == pugi::node_pcdata || type == pugi::node_cdata) && !to.hasText) {
      // Only the first run is kept: with "one", a child element, then "two", the text stays "one".
      to.SetText(child.value());
    }
  }
}

}  // namespace

std::optional<XmlElement> LoadListingFile(const std::string& path) {
  pugi::xml_document document;
  if (!document.load_file(path.c_str(), pugi::parse_default, pugi::encoding_auto)) {
    return std::nullopt;
  }
  const pugi::xml_node root = document.document_element();
  if (!root) return std::nullopt;
  XmlElement element;
  Copy(root, element);
  return element;
}

}  // namespace qm::http_sink
