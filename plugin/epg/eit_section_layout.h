// Byte layout of a DVB EIT section (ETSI EN 300 468, 5.2.4): offsets from the first byte of the
// section (table_id), multi-byte fields big-endian; an event's offsets count from its event_id.
#pragma once

#include <cstddef>
#include <cstdint>

namespace eit {

inline constexpr std::size_t kTableId = 0;
inline constexpr std::size_t kSectionLength = 1;  // low 12 bits of bytes 1-2
inline constexpr std::size_t kServiceId = 3;
inline constexpr std::size_t kVersion = 5;  // version_number bits 5-1, current_next bit 0
inline constexpr std::size_t kSectionNumber = 6;
inline constexpr std::size_t kLastSectionNumber = 7;
inline constexpr std::size_t kTransportStreamId = 8;
inline constexpr std::size_t kOriginalNetworkId = 10;
inline constexpr std::size_t kSegmentLastSectionNumber = 12;
inline constexpr std::size_t kLastTableId = 13;
inline constexpr std::size_t kHeaderSize = 14;  // the first event follows
inline constexpr std::size_t kCrcSize = 4;
// Bytes counted by section_length but not part of the event loop: the 11 header bytes after
// section_length and the CRC.
inline constexpr std::size_t kSectionLengthOverhead = kHeaderSize - 3 + kCrcSize;
static_assert(kSectionLengthOverhead == 15);
static_assert(kLastTableId + 1 == kHeaderSize);

// Event fields.
inline constexpr std::size_t kEventStartTime = 2;           // MJD (2 bytes), then hh mm ss in BCD
inline constexpr std::size_t kEventDuration = 7;            // hh mm ss in BCD
inline constexpr std::size_t kEventDescriptorsLength = 10;  // low 12 bits of bytes 10-11
inline constexpr std::size_t kEventHeaderSize = 12;
static_assert(kEventStartTime + 5 == kEventDuration &&
              kEventDuration + 3 == kEventDescriptorsLength);

// Descriptors: tag, length, then `length` bytes.
inline constexpr std::size_t kDescriptorHeaderSize = 2;
inline constexpr uint8_t kShortEventDescriptorTag = 0x4D;
inline constexpr uint8_t kContentDescriptorTag = 0x54;
inline constexpr std::size_t kLanguageCodeSize = 3;

// The actual transport stream's schedule tables.
inline constexpr uint8_t kFirstScheduleTableId = 0x50;
inline constexpr uint8_t kLastScheduleTableId = 0x5F;
inline constexpr int kScheduleTableCount = kLastScheduleTableId - kFirstScheduleTableId + 1;
static_assert(kScheduleTableCount == 16);

// Segments of 8 sections cover section numbers 0 to 255.
inline constexpr int kSectionsPerSegment = 8;
inline constexpr int kSegmentsPerTable = 256 / kSectionsPerSegment;
static_assert(kSegmentsPerTable == 32);

// Seconds from the MJD epoch (1858-11-17) to the Unix epoch: MJD 40587 is 1970-01-01.
inline constexpr int64_t kUnixEpochMjd = 40587;
inline constexpr int64_t kSecondsPerDay = 86400;
// The 16-bit MJD ends on 2038-04-22 (0xFFFF). DVB extends it: a value below 0x8000 (before
// 1948) stands for a day after the wrap, so the dates run from 1948 to 2128.
inline constexpr int64_t kMjdWrapLimit = 0x8000;
inline constexpr int64_t kMjdWrap = 0x10000;

}  // namespace eit
