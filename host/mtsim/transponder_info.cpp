#include "host/mtsim/transponder_info.h"

#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "host/mtsim/section_assembler.h"
#include "host/mtsim/ts_file.h"
#include "host/mtsim/ts_packet.h"

namespace qm::host {
namespace {

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

bool SectionOk(const uint8_t* s, std::size_t n) {
  return n >= 12 && (s[1] & 0x80) && Crc32Mpeg2(s, n) == 0;
}

void ParsePmt(const uint8_t* s, std::size_t n, ServiceInfo& svc) {
  svc.pcrPid = U16(s + 8) & 0x1FFF;
  std::size_t pos = 12 + (U16(s + 10) & 0x0FFF);
  const std::size_t end = n - 4;
  svc.videoPid = 0;
  svc.audio.clear();
  while (pos + 5 <= end) {
    const uint8_t type = s[pos];
    const uint16_t pid = U16(s + pos + 1) & 0x1FFF;
    const std::size_t infoLen = U16(s + pos + 3) & 0x0FFF;
    const std::size_t dEnd = std::min(end, pos + 5 + infoLen);
    bool ac3 = false;
    bool teletext = false;
    std::string lang;
    for (std::size_t d = pos + 5; d + 2 <= dEnd; d += 2 + s[d + 1]) {
      const uint8_t tag = s[d];
      if (tag == 0x6A || tag == 0x7A) ac3 = true;
      if (tag == 0x56) teletext = true;
      if (tag == 0x0A && s[d + 1] >= 3 && d + 5 <= dEnd)
        lang.assign(reinterpret_cast<const char*>(s + d + 2), 3);
    }
    if ((type == 0x01 || type == 0x02) && svc.videoPid == 0) {
      svc.videoPid = pid;
    } else if (type == 0x03 || type == 0x04) {
      svc.audio.push_back({pid, static_cast<uint8_t>(type == 0x03 ? 0 : 1), lang});
    } else if (type == 0x81 || (type == 0x06 && ac3)) {
      svc.audio.push_back({pid, 2, lang});
    } else if (type == 0x06 && teletext) {
      svc.teletextPid = pid;
    }
    pos = dEnd;
  }
}

void ParseSdt(const uint8_t* s, std::size_t n, std::map<uint16_t, ServiceInfo*>& byId) {
  std::size_t pos = 11;
  const std::size_t end = n - 4;
  while (pos + 5 <= end) {
    const uint16_t sid = U16(s + pos);
    const std::size_t loop = U16(s + pos + 3) & 0x0FFF;
    const std::size_t dEnd = std::min(end, pos + 5 + loop);
    auto it = byId.find(sid);
    for (std::size_t d = pos + 5; d + 2 <= dEnd && d + 2 + s[d + 1] <= dEnd; d += 2 + s[d + 1]) {
      if (s[d] != 0x48 || it == byId.end() || s[d + 1] < 3) continue;
      const uint8_t* b = s + d + 2;
      const std::size_t len = s[d + 1];
      const std::size_t provLen = b[1];
      if (2 + provLen >= len) continue;
      const std::size_t nameLen = b[2 + provLen];
      if (3 + provLen + nameLen > len) continue;
      ServiceInfo& svc = *it->second;
      svc.serviceType = b[0];
      SplitDvbText(b + 2, provLen, svc.providerCodePage, svc.provider);
      SplitDvbText(b + 3 + provLen, nameLen, svc.nameCodePage, svc.name);
    }
    pos = dEnd;
  }
}

}  // namespace

void SplitDvbText(const uint8_t* text, std::size_t length, uint32_t& codePage, std::string& bytes) {
  std::size_t skip = 0;
  codePage = 20269;  // ISO 6937, the default table
  if (length > 0 && text[0] < 0x20) {
    const uint8_t t = text[0];
    skip = 1;
    if (t >= 0x01 && t <= 0x0B) {
      codePage = 28590u + t + 4;  // 0x01 ISO 8859-5 ... 0x0B ISO 8859-15
    } else if (t == 0x10 && length >= 3) {
      codePage = 28590u + ((text[1] << 8) | text[2]);  // ISO 8859-n by number
      skip = 3;
    } else if (t == 0x11) {
      codePage = 1201;  // UCS-2 big-endian
    } else if (t == 0x15) {
      codePage = 65001;
    } else {
      codePage = 0;
    }
  }
  bytes.assign(reinterpret_cast<const char*>(text + skip), length - skip);
}

bool ScanTransponder(const std::string& path, TransponderInfo& info, std::string& error,
                     std::size_t maxBytes) {
  TsFileReader reader;
  if (!reader.Open(path, error)) return false;
  info = TransponderInfo{};
  info.path = path;

  std::map<uint16_t, uint16_t> pmtPidBySid;  // from the PAT
  std::vector<uint16_t> patOrder;
  std::map<uint16_t, ServiceInfo> services;
  std::set<uint16_t> pmtsSeen;
  bool patSeen = false, sdtSeen = false, nitSeen = false;
  std::map<uint16_t, std::unique_ptr<SectionAssembler>> assemblers;
  std::map<uint16_t, ServiceInfo*> byId;

  auto onSection = [&](uint16_t pid, const uint8_t* s, std::size_t n) {
    if (!SectionOk(s, n)) return;
    const uint8_t table = s[0];
    if (pid == 0 && table == 0x00 && !patSeen) {
      info.transportStreamId = U16(s + 3);
      for (std::size_t p = 8; p + 4 <= n - 4; p += 4) {
        const uint16_t sid = U16(s + p);
        const uint16_t pmt = U16(s + p + 2) & 0x1FFF;
        if (sid == 0) continue;
        pmtPidBySid[sid] = pmt;
        patOrder.push_back(sid);
        services[sid].serviceId = sid;
        services[sid].pmtPid = pmt;
        byId[sid] = &services[sid];
      }
      patSeen = true;
    } else if (table == 0x02 && patSeen) {
      const uint16_t sid = U16(s + 3);
      auto it = services.find(sid);
      if (it != services.end() && it->second.pmtPid == pid && !pmtsSeen.count(sid)) {
        ParsePmt(s, n, it->second);
        pmtsSeen.insert(sid);
      }
    } else if (pid == 0x11 && table == 0x42 && patSeen && !sdtSeen) {
      info.originalNetworkId = U16(s + 8);
      ParseSdt(s, n, byId);
      if (s[6] == s[7]) sdtSeen = true;  // last section of the table
    } else if (pid == 0x10 && table == 0x40 && !nitSeen) {
      info.networkId = U16(s + 3);
      nitSeen = true;
    }
  };

  std::size_t bytes = 0;
  const uint8_t* packet = nullptr;
  while ((packet = reader.Next()) != nullptr) {
    bytes += kTsPacketSize;
    const uint16_t pid = TsPid(packet);
    const bool psi = pid == 0 || pid == 0x10 || pid == 0x11 ||
                     std::any_of(pmtPidBySid.begin(), pmtPidBySid.end(),
                                 [&](const auto& e) { return e.second == pid; });
    if (psi) {
      auto& a = assemblers[pid];
      if (!a) {
        a = std::make_unique<SectionAssembler>(
            [&onSection, pid](const uint8_t* s, std::size_t n) { onSection(pid, s, n); });
      }
      a->Push(packet);
    }
    if (patSeen && sdtSeen && nitSeen && pmtsSeen.size() == services.size()) break;
    if (maxBytes != 0 && bytes >= maxBytes) break;
  }
  if (bytes == 0) {
    error = path + ": no transport stream packets (no 0x47 sync found)";
    return false;
  }
  if (!patSeen) {
    error = path + ": no PAT found";
    return false;
  }
  // A service without a PMT in the file is still listed when the SDT names it, and every PAT
  // service is when the file holds no PMT at all (a capture of the tables only): it can be
  // tuned, and delivers raw TS and sections.
  for (uint16_t sid : patOrder)
    if (pmtsSeen.count(sid) || services[sid].serviceType != 0 || pmtsSeen.empty())
      info.services.push_back(services[sid]);
  return true;
}

}  // namespace qm::host
