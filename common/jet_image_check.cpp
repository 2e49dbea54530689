#include "common/jet_image_check.h"

#include <algorithm>
#include <vector>

namespace qm::jet {
namespace {

constexpr std::size_t kVersionOffset = 0x14;
constexpr unsigned char kVersionJet3 = 0x00;
constexpr std::size_t kJet3PageSize = 2048;
constexpr std::size_t kJet4PageSize = 4096;

constexpr unsigned char kPageTypeData = 0x01;
constexpr unsigned char kPageTypeTableDef = 0x02;
// Data page: the table definition page that owns it.
constexpr std::size_t kDataPageOwnerOffset = 4;
// Row table entries: the row is deleted; rows numbered above the limit are never read.
constexpr std::uint16_t kRowDeleted = 0x4000;
constexpr std::size_t kMaxReadRow = 1000;
// Jet 3 rows keep the high bytes of their variable-column offsets in a jump table, one entry
// per 256 bytes of row.
constexpr std::int64_t kJet3JumpSpan = 256;
// Table definition: the usage map's page/row pointer (row in the low byte).
constexpr std::size_t kJet3UsageMapOffset = 35;
constexpr std::size_t kJet4UsageMapOffset = 55;
// Data page: row count, then one 16-bit start per row (flags in the top three bits).
constexpr std::size_t kJet3RowCountOffset = 8;
constexpr std::size_t kJet4RowCountOffset = 12;
constexpr std::uint16_t kRowOffsetMask = 0x1FFF;
// A usage map starts with its type byte and a 32-bit page number.
constexpr std::size_t kUsageMapHeader = 5;

std::uint16_t Get16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t Get32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Where the rows of one page format keep what.
struct RowFormat {
  bool jet3;
  std::size_t pageSize;
  std::int64_t countSize;  // the row's column count: 1 byte (Jet 3) or 2
};

// Reads the variable-column offset table of the row [start, end] (inclusive) whose null mask
// takes `mask` bytes at its end: the offsets, relative to the row start, in `offsets`
// (count + 1 entries, the last one ends the last value). False when the table or the count
// before it leaves the row.
bool ReadVarOffsets(const unsigned char* page, const RowFormat& f, std::int64_t start,
                    std::int64_t end, std::int64_t mask, std::vector<std::int64_t>& offsets) {
  const std::int64_t first = start + f.countSize;  // first byte after the column count
  if (!f.jet3) {
    const std::int64_t countAt = end - mask - 1;
    if (countAt < first) return false;
    const std::int64_t count = Get16(page + countAt);
    if (end - mask - 3 - 2 * count < first) return false;
    offsets.resize(static_cast<std::size_t>(count) + 1);
    for (std::int64_t i = 0; i <= count; ++i) {
      offsets[static_cast<std::size_t>(i)] = Get16(page + end - mask - 3 - 2 * i);
    }
    return true;
  }
  const std::int64_t countAt = end - mask;
  if (countAt < first) return false;
  const std::int64_t count = page[countAt];
  std::int64_t jumps = (end - start) / kJet3JumpSpan;
  const std::int64_t colPtr = end - mask - jumps - 1;
  if (colPtr - count < first) return false;
  // A last jump entry that only pads the table is not one (the reader's own rule).
  if ((colPtr - start - count) / kJet3JumpSpan < jumps) --jumps;
  if (mask + jumps + 1 > end) return false;
  offsets.resize(static_cast<std::size_t>(count) + 1);
  std::int64_t used = 0;
  for (std::int64_t i = 0; i <= count; ++i) {
    while (used < jumps && i == page[end - mask - used - 1]) ++used;
    offsets[static_cast<std::size_t>(i)] = page[colPtr - i] + used * kJet3JumpSpan;
  }
  return true;
}

// One row [start, start + length) of a data page, cracked the way a table scan does.
bool RowIsReadable(const unsigned char* page, const RowFormat& f, std::int64_t start,
                   std::int64_t length, std::span<const ColumnLayout> columns,
                   bool hasVariableColumns) {
  const std::int64_t end = start + length - 1;
  if (length <= f.countSize) return false;
  const std::int64_t rowColumns = f.jet3 ? page[start] : Get16(page + start);
  const std::int64_t mask = (rowColumns + 7) / 8;
  if (start + f.countSize > end - mask + 1) return false;
  std::vector<std::int64_t> offsets;
  if (hasVariableColumns && !ReadVarOffsets(page, f, start, end, mask, offsets)) return false;
  const std::int64_t rowVar = offsets.empty() ? 0 : static_cast<std::int64_t>(offsets.size()) - 1;
  // More variable columns than columns leaves every fixed column in place (unsigned wrap).
  const std::int64_t rowFixed = rowVar > rowColumns ? INT64_MAX : rowColumns - rowVar;
  std::int64_t fixedFound = 0;
  for (const ColumnLayout& c : columns) {
    if (end - mask + 1 + c.nullBit / 8 >= static_cast<std::int64_t>(f.pageSize)) return false;
    std::int64_t at = 0;
    std::int64_t valueSize = 0;
    if (c.fixed && fixedFound < rowFixed) {
      at = start + f.countSize + c.fixedOffset;
      valueSize = c.fixedSize;
      ++fixedFound;
    } else if (!c.fixed && c.varIndex < rowVar) {
      at = start + offsets[c.varIndex];
      valueSize = offsets[c.varIndex + 1] - offsets[c.varIndex];
    } else {
      continue;  // not in this row: read as NULL
    }
    if (valueSize < 0 || at + valueSize > end + 1) return false;
    if (valueSize != 0 && valueSize < c.minValueSize) return false;
  }
  return true;
}

}  // namespace

std::size_t PageSize(const unsigned char* image, std::size_t size) {
  return size > kVersionOffset && image[kVersionOffset] == kVersionJet3 ? kJet3PageSize
                                                                        : kJet4PageSize;
}

std::size_t WholePages(const unsigned char* image, std::size_t size) {
  return size - size % PageSize(image, size);
}

bool TableHasUsageMap(const unsigned char* image, std::size_t size, std::uint32_t tdefPage) {
  const std::size_t pageSize = PageSize(image, size);
  const bool jet3 = pageSize == kJet3PageSize;
  const std::size_t pages = size / pageSize;
  if (tdefPage == 0 || tdefPage >= pages) return false;
  const unsigned char* tdef = image + tdefPage * pageSize;
  if (tdef[0] != kPageTypeTableDef) return false;
  const std::uint32_t pointer = Get32(tdef + (jet3 ? kJet3UsageMapOffset : kJet4UsageMapOffset));
  const std::uint32_t mapPage = pointer >> 8;
  const std::uint32_t row = pointer & 0xFF;
  if (mapPage == 0 || mapPage >= pages) return false;
  const unsigned char* page = image + mapPage * pageSize;
  const std::size_t countOffset = jet3 ? kJet3RowCountOffset : kJet4RowCountOffset;
  const std::uint16_t rows = Get16(page + countOffset);
  const std::size_t tableEnd = countOffset + 2 + 2 * static_cast<std::size_t>(rows);
  if (row >= rows || tableEnd > pageSize) return false;
  const std::size_t start = Get16(page + countOffset + 2 + 2 * row) & kRowOffsetMask;
  const std::size_t end =
      row == 0 ? pageSize : (Get16(page + countOffset + 2 * row) & kRowOffsetMask);
  return start >= tableEnd && end <= pageSize && start + kUsageMapHeader <= end;
}

bool TableRowsAreReadable(const unsigned char* image, std::size_t size, std::uint32_t tdefPage,
                          std::span<const ColumnLayout> columns, bool hasVariableColumns) {
  const std::size_t pageSize = PageSize(image, size);
  const RowFormat f{pageSize == kJet3PageSize, pageSize, pageSize == kJet3PageSize ? 1 : 2};
  const std::size_t countOffset = f.jet3 ? kJet3RowCountOffset : kJet4RowCountOffset;
  for (std::size_t p = 1; p < size / pageSize; ++p) {
    const unsigned char* page = image + p * pageSize;
    if (page[0] != kPageTypeData || Get32(page + kDataPageOwnerOffset) != tdefPage) continue;
    const std::size_t rows = std::min<std::size_t>(Get16(page + countOffset), kMaxReadRow + 1);
    for (std::size_t r = 0; r < rows; ++r) {
      const std::uint16_t entry = Get16(page + countOffset + 2 + 2 * r);
      const std::int64_t start = entry & kRowOffsetMask;
      const std::int64_t next = r == 0 ? static_cast<std::int64_t>(pageSize)
                                       : Get16(page + countOffset + 2 * r) & kRowOffsetMask;
      // Rows the scan skips: outside the page, empty, deleted.
      if (start >= static_cast<std::int64_t>(pageSize) || start >= next ||
          next > static_cast<std::int64_t>(pageSize) || (entry & kRowDeleted) != 0) {
        continue;
      }
      if (!RowIsReadable(page, f, start, next - start, columns, hasVariableColumns)) return false;
    }
  }
  return true;
}

}  // namespace qm::jet
