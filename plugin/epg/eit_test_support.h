// Test helpers for the EPG folder: EIT schedule sections built from a few fields, descriptors,
// and the log writer's pending lines.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/log_writer.h"
#include "platform/process/environment.h"
#include "platform/text/text.h"

namespace epg_test {

using Bytes = std::vector<uint8_t>;

inline Bytes ShortEventDescriptor(const std::string& language, const std::string& name,
                                  const std::string& text) {
  Bytes d = {0x4D, 0};
  d.insert(d.end(), language.begin(), language.end());
  d.push_back(static_cast<uint8_t>(name.size()));
  d.insert(d.end(), name.begin(), name.end());
  d.push_back(static_cast<uint8_t>(text.size()));
  d.insert(d.end(), text.begin(), text.end());
  d[1] = static_cast<uint8_t>(d.size() - 2);
  return d;
}

// A content descriptor with one entry per level-1 nibble given.
inline Bytes ContentDescriptor(std::vector<uint8_t> nibbles) {
  Bytes d = {0x54, static_cast<uint8_t>(2 * nibbles.size())};
  for (uint8_t n : nibbles) {
    d.push_back(static_cast<uint8_t>(n << 4));
    d.push_back(0);
  }
  return d;
}

struct Event {
  uint16_t eventId = 1;
  Bytes start = {0xC0, 0x79, 0x12, 0x45, 0x00};  // MJD + BCD hh mm ss
  Bytes duration = {0x01, 0x30, 0x00};           // BCD hh mm ss
  std::vector<Bytes> descriptors;
};

struct Section {
  uint8_t tableId = 0x50;
  uint16_t serviceId = 0x401;
  uint8_t version = 0;
  bool current = true;
  uint8_t sectionNumber = 0;
  uint8_t lastSectionNumber = 0;
  uint16_t transportStreamId = 4;
  uint16_t originalNetworkId = 0x20FA;
  uint8_t segmentLastSectionNumber = 0;
  uint8_t lastTableId = 0x50;
  std::vector<Event> events;
};

inline uint32_t Crc32(const uint8_t* p, std::size_t n) {
  uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= uint32_t{p[i]} << 24;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
  }
  return crc;
}

// The whole section, table_id to CRC, with section_length and CRC filled in.
inline Bytes Build(const Section& s) {
  Bytes b = {s.tableId,
             0,
             0,
             static_cast<uint8_t>(s.serviceId >> 8),
             static_cast<uint8_t>(s.serviceId),
             static_cast<uint8_t>(0xC0 | (s.version & 0x1F) << 1 | (s.current ? 1 : 0)),
             s.sectionNumber,
             s.lastSectionNumber,
             static_cast<uint8_t>(s.transportStreamId >> 8),
             static_cast<uint8_t>(s.transportStreamId),
             static_cast<uint8_t>(s.originalNetworkId >> 8),
             static_cast<uint8_t>(s.originalNetworkId),
             s.segmentLastSectionNumber,
             s.lastTableId};
  for (const Event& e : s.events) {
    b.push_back(static_cast<uint8_t>(e.eventId >> 8));
    b.push_back(static_cast<uint8_t>(e.eventId));
    b.insert(b.end(), e.start.begin(), e.start.end());
    b.insert(b.end(), e.duration.begin(), e.duration.end());
    std::size_t loop = 0;
    for (const Bytes& d : e.descriptors) loop += d.size();
    b.push_back(static_cast<uint8_t>(0xF0 | loop >> 8));
    b.push_back(static_cast<uint8_t>(loop));
    for (const Bytes& d : e.descriptors) b.insert(b.end(), d.begin(), d.end());
  }
  const std::size_t sectionLength = b.size() + 4 - 3;
  b[1] = static_cast<uint8_t>(0xF0 | sectionLength >> 8);
  b[2] = static_cast<uint8_t>(sectionLength);
  const uint32_t crc = Crc32(b.data(), b.size());
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  return b;
}

// Sets TZ for the life of the object and restores the previous value.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old, hadOld_ = true;
    qm::platform::SetEnvironmentVariable("TZ", tz);
    tzset();
  }
  ~ScopedTimeZone() {
    if (hadOld_)
      qm::platform::SetEnvironmentVariable("TZ", old_);
    else
      qm::platform::UnsetEnvironmentVariable("TZ");
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::string old_;
  bool hadOld_ = false;
};

// Pending log lines as UTF-8, oldest first; empties the writer's queue.
inline std::vector<std::string> DrainLog() {
  std::vector<std::string> lines;
  LogRecord record;
  while (CQMGELogWriter::GetInstance()->PopMessage(&record) == 1)
    lines.push_back(qm::platform::Utf16ToUtf8(record.text));
  return lines;
}

inline int CountContaining(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const std::string& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

}  // namespace epg_test
