// Decodes the event titles of a real DVB-T capture through the code pages and compares them
// with the titles in TSDuck's dump of the same file.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/text/code_page.h"
#include "platform/text/text.h"

namespace qm::platform {
namespace {

constexpr std::size_t kPacketSize = 188;
constexpr unsigned kEitPid = 0x12;
constexpr std::uint8_t kShortEventTag = 0x4D;
constexpr std::size_t kEitHeaderSize = 14;  // table id .. last table id
constexpr std::size_t kEventHeaderSize = 12;
constexpr std::size_t kCrcSize = 4;

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Sections of one PID, reassembled from the packets' payloads.
std::vector<std::string> Sections(const std::string& ts, unsigned pid) {
  std::vector<std::string> sections;
  std::string pending;
  // Cuts the complete sections off the front of pending and leaves a partial one for the next
  // packet. A section is 3 bytes plus a 12-bit length: the bytes F0 1A after the table id give
  // 0x01A = 26, so 29 bytes in all. A leading 0xFF is stuffing, and what follows it is dropped.
  auto drain = [&] {
    while (pending.size() >= 3 && static_cast<std::uint8_t>(pending[0]) != 0xFF) {
      const std::size_t len = 3 + (((static_cast<std::uint8_t>(pending[1]) & 0x0F) << 8) |
                                   static_cast<std::uint8_t>(pending[2]));
      if (pending.size() < len) return;
      sections.push_back(pending.substr(0, len));
      pending.erase(0, len);
    }
    if (!pending.empty() && static_cast<std::uint8_t>(pending[0]) == 0xFF) pending.clear();
  };
  for (std::size_t at = 0; at + kPacketSize <= ts.size(); at += kPacketSize) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(ts.data() + at);
    if (p[0] != 0x47 || static_cast<unsigned>(((p[1] & 0x1F) << 8) | p[2]) != pid) continue;
    std::size_t off = 4;
    // An adaptation field is one length byte plus as many bytes as it states, so the payload
    // starts after both.
    if (p[3] & 0x20) off += 1 + p[4];
    if (!(p[3] & 0x10) || off >= kPacketSize) continue;
    if (p[1] & 0x40) {
      const std::size_t pointer = p[off++];
      if (off + pointer > kPacketSize) continue;
      // The bytes ahead of the pointer's target finish the section begun in earlier packets. They
      // are drained before the clear, which discards an unfinished rest so that the new section
      // starts at the front of pending.
      pending.append(reinterpret_cast<const char*>(p + off), pointer);
      drain();
      pending.clear();
      off += pointer;
    }
    pending.append(reinterpret_cast<const char*>(p + off), kPacketSize - off);
    drain();
  }
  return sections;
}

// DVB text with the code page choice for the selector bytes that this capture uses.
std::u16string DecodeDvbText(std::string_view t) {
  if (t.empty()) return {};
  const auto first = static_cast<std::uint8_t>(t[0]);
  if (first >= 0x20) return MultiByteToWide(20269, t);
  if (first == 0x05) return MultiByteToWide(28599, t.substr(1));
  // Selector 0x10 takes two more bytes, so the text itself starts at index 3.
  if (first == 0x10 && t.size() > 3) return MultiByteToWide(28591, t.substr(3));
  return MultiByteToWide(28591, t.substr(1));
}

// Passes when each title in the reference dump is among the decoded ones; additional decoded
// titles do not fail it.
TEST(CodePageRealCapture, EventTitlesMatchTheReferenceDump) {
  const std::filesystem::path dir = std::filesystem::path(QM_REAL_TESTDATA) / "tsduck-test-184";
  if (!std::filesystem::exists(dir / "test-184.ts")) {
    GTEST_SKIP() << "real capture not found in " << dir << "; see the test data README";
  }
  std::set<std::string> decoded;
  int emptyTitles = 0;
  for (const std::string& s : Sections(ReadFile(dir / "test-184.ts"), kEitPid)) {
    const auto table = static_cast<std::uint8_t>(s[0]);
    // Keeps the event information tables. The size check guarantees that the subtraction of the
    // CRC below cannot wrap and that the event loop starts inside the section.
    if (table < 0x4E || table > 0x6F || s.size() < kEitHeaderSize + kCrcSize) continue;
    std::size_t at = kEitHeaderSize;
    const std::size_t end = s.size() - kCrcSize;
    while (at + kEventHeaderSize <= end) {
      const std::size_t loop = ((static_cast<std::uint8_t>(s[at + 10]) & 0x0F) << 8) |
                               static_cast<std::uint8_t>(s[at + 11]);
      std::size_t d = at + kEventHeaderSize;
      // A loop length that points past the section is clamped, so descriptor reads stay in front
      // of the CRC.
      const std::size_t dEnd = std::min(end, d + loop);
      while (d + 2 <= dEnd) {
        const auto tag = static_cast<std::uint8_t>(s[d]);
        const std::size_t len = static_cast<std::uint8_t>(s[d + 1]);
        if (d + 2 + len > dEnd) break;
        // Three language bytes come first, then the name length at d + 5 and the name from d + 6.
        // The name has to end inside the descriptor: with len 20 it may take up to 16 bytes.
        if (tag == kShortEventTag && len >= 4) {
          const std::size_t nameLen = static_cast<std::uint8_t>(s[d + 5]);
          if (6 + nameLen <= 2 + len) {
            const std::string_view name(s.data() + d + 6, nameLen);
            const std::u16string title = DecodeDvbText(name);
            // A one-byte name can be a lone selector, which rightly decodes to nothing, so only
            // longer names count as failures.
            if (title.empty() && nameLen > 1) ++emptyTitles;
            decoded.insert(Utf16ToUtf8(title));
          }
        }
        d += 2 + len;
      }
      at += kEventHeaderSize + loop;
    }
  }
  EXPECT_EQ(emptyTitles, 0) << "titles the code page could not convert";

  std::ifstream ref(dir / "reference-test-184.2.txt");
  int checked = 0;
  for (std::string line; std::getline(ref, line);) {
    const std::string key = "    Title: ";
    if (line.rfind(key, 0) != 0) continue;
    const std::string title = line.substr(key.size());
    EXPECT_TRUE(decoded.count(title)) << "title not decoded: " << title;
    ++checked;
  }
  // Without this the test would pass with nothing compared, for example when the reference file
  // cannot be opened.
  EXPECT_GT(checked, 100);
}

}  // namespace
}  // namespace qm::platform
