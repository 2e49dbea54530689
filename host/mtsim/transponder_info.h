// What the stand-in host knows of one transponder: its identifiers and its services, read from
// the PAT, PMTs, SDT (actual) and NIT (actual) of a TS file, as a receiver learns them at a scan.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::host {

struct AudioTrack {
  uint16_t pid = 0;
  uint8_t kind = 0;  // 0 MPEG-1 audio, 1 MPEG-2 audio, 2 AC-3
  std::string language;
};

struct ServiceInfo {
  uint16_t serviceId = 0;
  uint16_t pmtPid = 0;
  uint16_t pcrPid = 0;
  uint16_t videoPid = 0;  // 0: radio
  uint16_t teletextPid = 0;
  std::vector<AudioTrack> audio;
  uint8_t serviceType = 0;
  std::string name;               // SDT bytes without a leading character-table selection
  std::string provider;           // likewise
  uint32_t nameCodePage = 20269;  // Windows code page of the name bytes, from the DVB table byte
  uint32_t providerCodePage = 20269;
};

struct TransponderInfo {
  std::string path;
  uint16_t transportStreamId = 0;
  uint16_t originalNetworkId = 0;
  uint16_t networkId = 0;
  std::vector<ServiceInfo> services;  // PAT order
};

// Reads up to maxBytes of the file (0: all). Returns false with a message when the file cannot be
// read or holds no TS sync. A service without a PMT is kept when the SDT describes it, or when
// the file holds no PMT at all (it then has no elementary streams: a capture of the tables alone
// still tunes).
bool ScanTransponder(const std::string& path, TransponderInfo& info, std::string& error,
                     std::size_t maxBytes = 32 * 1024 * 1024);

// Splits DVB text into its character table, as a Windows code page (ISO 6937 when none is
// selected; 0 for a table without a Windows counterpart), and the text bytes.
void SplitDvbText(const uint8_t* text, std::size_t length, uint32_t& codePage, std::string& bytes);

}  // namespace qm::host
