// One listing file of the plug-in's guide scan, read into an element tree for the guide merge.
// On Linux pugixml reads it (listing_file_posix.cpp); on Windows, where no XML library of ours
// exists, the reader of xml_tree.h does (listing_file_win.cpp): the files are the plug-in's own
// output, a subset of XML that reader covers, and the Linux tests hold both readers to the same
// programmes. Either way an element's text is its first run of character data.
#pragma once

#include <optional>
#include <string>

#include "sinks/http/xml_tree.h"

namespace qm::http_sink {

// The root element of the file at `path` (UTF-8); nullopt when it is missing or not well-formed.
std::optional<XmlElement> LoadListingFile(const std::string& path);

}  // namespace qm::http_sink
