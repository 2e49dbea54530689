// Test helpers for the TS folder: hex dumps for byte comparisons, TS packet construction and
// capture of the log writer's pending messages.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/log_drain_test_support.h"
#include "common/log_writer.h"
#include "platform/text/text.h"
#include "plugin/ts/ts_process_routines.h"

namespace qmts_test {

using Packet = std::array<uint8_t, kTSPacketSize>;

inline std::string HexDump(const uint8_t* data, size_t size) {
  std::string out;
  char line[32];
  for (size_t i = 0; i < size; ++i) {
    if (i % 16 == 0) {
      std::snprintf(line, sizeof(line), "%s%04zx:", i ? "\n" : "", i);
      out += line;
    }
    std::snprintf(line, sizeof(line), " %02X", data[i]);
    out += line;
  }
  return out;
}

// Byte-for-byte comparison with both dumps and the first differing offset on mismatch.
inline ::testing::AssertionResult BytesEqual(const uint8_t* expected, size_t expectedSize,
                                             const uint8_t* actual, size_t actualSize) {
  size_t first = 0;
  while (first < expectedSize && first < actualSize && expected[first] == actual[first]) ++first;
  if (first == expectedSize && expectedSize == actualSize) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "first difference at byte " << first << " (sizes "
                                       << expectedSize << " / " << actualSize << ")\nexpected:\n"
                                       << HexDump(expected, expectedSize) << "\nactual:\n"
                                       << HexDump(actual, actualSize);
}

struct PacketOptions {
  bool pusi = false;
  bool tei = false;
  int adaptationLength = -1;  // -1: no adaptation field
  bool payload = true;        // false: adaptation field only
};

// A 188-byte packet: header, optional adaptation field (stuffed with 0xFF), then payload bytes
// (as many as fit; the rest 0xFF).
inline Packet MakePacket(uint16_t pid, uint8_t cc, const std::vector<uint8_t>& payload,
                         PacketOptions o = {}) {
  Packet p;
  p.fill(0xFF);
  p[0] = kTSSyncByte;
  p[1] = static_cast<uint8_t>((o.tei ? 0x80 : 0) | (o.pusi ? 0x40 : 0) | ((pid >> 8) & 0x1F));
  p[2] = static_cast<uint8_t>(pid);
  int afc = o.payload ? 1 : 0;
  size_t pos = 4;
  if (o.adaptationLength >= 0) {
    afc |= 2;
    p[4] = static_cast<uint8_t>(o.adaptationLength);
    if (o.adaptationLength > 0) p[5] = 0x00;
    pos = 5 + static_cast<size_t>(o.adaptationLength);
  }
  p[3] = static_cast<uint8_t>((afc << 4) | (cc & 0x0F));
  for (size_t i = 0; i < payload.size() && pos + i < p.size(); ++i) p[pos + i] = payload[i];
  return p;
}

using qm::log_test::DrainLog;

inline bool LogContains(const std::vector<std::u16string>& lines, const std::u16string& text) {
  for (const auto& l : lines) {
    if (l.find(text) != std::u16string::npos) return true;
  }
  return false;
}

// Log lines joined for failure messages.
inline std::string JoinLog(const std::vector<std::u16string>& lines) {
  std::string out;
  for (const auto& l : lines) out += qm::platform::Utf16ToUtf8(l) + "\n";
  return out;
}

}  // namespace qmts_test
