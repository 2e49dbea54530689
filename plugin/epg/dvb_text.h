// DVB text (ETSI EN 300 468 Annex A): the character table selected by the first byte, decoded to
// UTF-16 through the platform's code pages.
//
// First byte    Table                                   Code page   Bytes decoded
// 0x20 or above the DVB Latin table (ISO 6937, euro at 0xA4)  20269 all
// 0x01-0x0B     ISO 8859-5 ... ISO 8859-15                28595-28605 after the first
//               (0x08, part 12, does not exist: ISO 8859-1)
// 0x0C-0x0F     reserved: ISO 8859-1                      28591       after the first
// 0x10 0x00 nn  ISO 8859-nn (an unknown part: ISO 8859-1)  2859x       after the first three
// 0x11          ISO/IEC 10646 basic plane, big-endian     1201        after the first
// 0x12          KS X 1001 (Korean)                        949         after the first
// 0x15          UTF-8                                     65001       after the first
// 0x00, 0x13, 0x14, 0x16-0x1F   GB 2312                   20936       after the first
// Control codes inside the text (emphasis, line break) are not interpreted: they pass through the
// code page like other bytes. A byte the table cannot convert becomes U+FFFD. An empty field, or
// one no longer than its selector bytes, decodes to the empty string.
// Thread-safe (the code pages keep per-thread state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

std::u16string DecodeDvbText(const uint8_t* text, std::size_t length);
