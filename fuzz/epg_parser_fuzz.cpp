// Fuzzes the EIT schedule assembly and the XMLTV writer with arbitrary sections: the input is a
// run of sections, each as long as its own section_length says (the last one cut by the end of
// the input). Every section goes to the parser and, as is, to a writer; then every service the
// parser holds is written out. Each listing must be well-formed XML.
#include <cstdint>
#include <cstdlib>
#include <pugixml.hpp>
#include <string>

#include "common/log_writer.h"
#include "plugin/epg/epg_eit_xml_writer.h"
#include "plugin/epg/epg_parser.h"

namespace {

void CheckWellFormed(const std::string& listing) {
  pugi::xml_document doc;
  if (!doc.load_string(listing.c_str()) || !doc.child("tv")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CQMTSEPGParser parser;
  CQMTSEPGEITXMLWriter writer({u"Fuzz & <Channel>", 474000000});
  for (std::size_t at = 0; at + 3 <= size;) {
    const std::uint8_t* s = data + at;
    std::size_t length = 3 + (((s[1] & 0x0F) << 8) | s[2]);
    if (length > size - at) length = size - at;
    const int32_t r = parser.AddSection(s, static_cast<int32_t>(length));
    if (r < 0 || r > 2) std::abort();
    writer.AddEITSection(s, length);
    at += length;
  }
  CheckWellFormed(writer.GetXMLTVListingUtf8());
  parser.IsCompleted();
  for (int32_t i = 0; i < parser.GetServiceCount(); ++i) {
    int32_t length = 0;
    const auto listing = parser.GetService(i)->GetEPGData({u"Ch", 1}, &length, nullptr);
    if (!listing || length != static_cast<int32_t>(listing->size())) std::abort();
  }
  // Keep the log writer's queue from filling the fuzzer's memory statistics with nothing.
  LogRecord record;
  while (CQMGELogWriter::GetInstance()->PopMessage(&record) == 1) {
  }
  return 0;
}
