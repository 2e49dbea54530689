/*
 * Turns transponder files into a channel database. RunScan loads them into a ChannelTable, renders
 * it as JSON, saves that to a file and runs mdbgen on it with the output path. The exit code is 1
 * when mdbgen ran but failed, and 2 when the arguments, the loading, the JSON file or the start of
 * mdbgen failed.
 */
#include "host/mtsim/channel_scan.h"

#include <cstdio>
#include <fstream>

#include "host/mtsim/helper_program.h"
#include "platform/text/code_page.h"
#include "platform/text/text.h"

namespace qm::host {
namespace {

// Each channel's FavID refers to one of these ids, and the favorites array at the end of the JSON
// defines them.
constexpr int kFavoriteTv = 1;
constexpr int kFavoriteRadio = 2;

// A service with video, or one that the SDT calls a television service (a capture without its
// PMTs still lists its television channels as such).
bool IsTelevision(const ServiceInfo& s) {
  constexpr uint8_t kTelevisionTypes[] = {0x01, 0x11, 0x16, 0x19, 0x1F};
  if (s.videoPid != 0) return true;
  for (uint8_t t : kTelevisionTypes)
    if (s.serviceType == t) return true;
  return false;
}

std::string JsonString(const std::string& utf8) {
  std::string out = "\"";
  for (unsigned char c : utf8) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string NameUtf8(const std::string& bytes, uint32_t codePage) {
  // Code page 0 yields an empty name instead of a conversion.
  if (codePage == 0) return std::string();
  return qm::platform::Utf16ToUtf8(qm::platform::MultiByteToWide(codePage, bytes));
}

}  // namespace

std::string ChannelDescriptionJson(const ChannelTable& table) {
  std::string json = "{\n  \"channels\": [\n";
  bool first = true;
  for (const auto& e : table.channels) {
    const ServiceInfo& s = table.Service(e);
    const TransponderInfo& t = table.transponders[e.transponder];
    // The separator goes before each entry but the first, so there is no trailing comma and an
    // empty table still gives a valid array.
    if (!first) json += ",\n";
    first = false;
    json += "    {\"CHID\": " + std::to_string(e.chid) +
            ", \"Name\": " + JsonString(NameUtf8(s.name, s.nameCodePage)) +
            ", \"NetID\": " + std::to_string(t.originalNetworkId) +
            ", \"TSID\": " + std::to_string(t.transportStreamId) +
            ", \"SID\": " + std::to_string(s.serviceId) +
            ", \"FavID\": " + std::to_string(IsTelevision(s) ? kFavoriteTv : kFavoriteRadio) +
            ", \"ChNum\": " + std::to_string(e.chid) + "}";
  }
  json += "\n  ],\n  \"favorites\": [\n";
  json += "    {\"FavID\": " + std::to_string(kFavoriteTv) + ", \"Name\": \"TV\"},\n";
  json += "    {\"FavID\": " + std::to_string(kFavoriteRadio) + ", \"Name\": \"Radio\"}\n  ]\n}\n";
  return json;
}

int RunScan(const ScanOptions& options) {
  if (options.output.empty() || options.transponders.empty()) {
    std::fprintf(stderr,
                 "mtsim scan: needs --out channels.mdb and at least one transponder file\n");
    return 2;
  }
  ChannelTable table;
  std::string error;
  if (!table.Load(options.transponders, error)) {
    std::fprintf(stderr, "mtsim scan: %s\n", error.c_str());
    return 2;
  }
  const std::string json = ChannelDescriptionJson(table);
  // Without a requested path the description is temporary and sits beside the output, as in
  // channels.mdb.json.tmp.
  const std::string jsonPath =
      options.jsonOutput.empty() ? options.output + ".json.tmp" : options.jsonOutput;
  {
    // The inner scope closes the file, flushing it, before mdbgen opens it.
    std::ofstream out(jsonPath, std::ios::binary);
    out << json;
    if (!out) {
      std::fprintf(stderr, "mtsim scan: cannot write %s\n", jsonPath.c_str());
      return 2;
    }
  }
  const std::string mdbgen =
      options.mdbgen.empty() ? ProgramBesideThisOne("mdbgen") : options.mdbgen;
  const int rc = RunProgramAndWait({mdbgen, jsonPath, options.output});
  // The temporary file goes whether mdbgen succeeded or not, and only after it has ended. A file
  // the user asked for is kept.
  if (options.jsonOutput.empty()) std::remove(jsonPath.c_str());
  if (rc == -1) {
    std::fprintf(stderr, "mtsim scan: cannot run %s\n", mdbgen.c_str());
    return 2;
  }
  if (rc != 0) {
    std::fprintf(stderr, "mtsim scan: %s failed\n", mdbgen.c_str());
    return 1;
  }
  std::printf("mtsim scan: %zu channels on %zu transponders written to %s\n", table.channels.size(),
              table.transponders.size(), options.output.c_str());
  return 0;
}

}  // namespace qm::host
