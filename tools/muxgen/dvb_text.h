// DVB text strings (EN 300 468 annex A): an optional character-table selector followed by the
// text in that table. Charset names used in descriptions:
//   "iso6937"          default table, no selector
//   "iso8859-N"        one selector byte 0x01..0x0B (N = 5..11, 13..15)
//   "0x10/iso8859-N"   three selector bytes 0x10 0x00 N (N = 1..11, 13..15)
//   "utf-16"           selector 0x11, big-endian UTF-16 (BMP)
//   "utf-8"            selector 0x15
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::muxgen {

bool IsKnownCharset(std::string_view charset);

// UTF-8 in, selector + encoded bytes out. Fails (with *error) on an unknown charset or a
// character the table cannot hold. Empty text gives an empty string without selector.
std::optional<std::vector<uint8_t>> EncodeDvbText(std::string_view utf8, std::string_view charset,
                                                  std::string* error);

}  // namespace qm::muxgen
