// The element tree's reader (the listing files on Windows) on arbitrary bytes: it must never read
// out of bounds or recurse without bound, and a tree it reads must survive being written and read
// again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sinks/http/xml_tree.h"

namespace {

// Whether the writer can give the tree back: no empty text (it reads back as none) and no element
// with both text and children (the writer writes the children only).
bool RoundTrips(const qm::http_sink::XmlElement& element) {
  if (element.hasText && (element.text.empty() || !element.children.empty())) return false;
  for (const auto& child : element.children) {
    if (!RoundTrips(child)) return false;
  }
  return true;
}

bool Same(const qm::http_sink::XmlElement& a, const qm::http_sink::XmlElement& b) {
  if (a.name != b.name || a.attributes != b.attributes || a.hasText != b.hasText ||
      a.text != b.text || a.children.size() != b.children.size()) {
    return false;
  }
  for (size_t i = 0; i < a.children.size(); ++i) {
    if (!Same(a.children[i], b.children[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto tree =
      qm::http_sink::ParseXml(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!tree || !RoundTrips(*tree)) return 0;
  const auto again = qm::http_sink::ParseXml(qm::http_sink::SaveXml(*tree));
  if (!again || !Same(*tree, *again)) std::abort();
  return 0;
}
