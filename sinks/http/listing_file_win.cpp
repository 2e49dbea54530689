#include <filesystem>
#include <fstream>
#include <iterator>

#include "sinks/http/listing_file.h"

namespace qm::http_sink {

std::optional<XmlElement> LoadListingFile(const std::string& path) {
  // The path is UTF-8: through a wide path, not the ANSI code page.
  const std::filesystem::path file(std::u8string(path.begin(), path.end()));
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ParseXml(bytes);
}

}  // namespace qm::http_sink
