// Structural checks on an Access (Jet 3 / Jet 4) database image for what libmdb relies on
// without checking it itself. libmdb dereferences a table's usage map before it knows that
// the map's row exists, and it follows a row's column count, null mask and variable-column
// offsets wherever they point (its own bound check lets a negative length through), so a
// damaged file would crash it; the channel database reader asks these checks first and
// treats a failed one like a missing table. Pure functions over caller-owned memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qm::jet {

// Page size from the engine version in the database definition page (2048 for Jet 3,
// else 4096).
std::size_t PageSize(const unsigned char* image, std::size_t size);

// The image length cut down to whole pages.
std::size_t WholePages(const unsigned char* image, std::size_t size);

// True when `tdefPage` is a table definition page whose usage map ("used pages") points to
// a row that exists on its page, lies inside that page and is long enough for a map header.
// `size` must be whole pages.
bool TableHasUsageMap(const unsigned char* image, std::size_t size, std::uint32_t tdefPage);

// One column of a table as a row reader cracks it out of a row.
struct ColumnLayout {
  unsigned nullBit = 0;  // highest bit of the row's null mask the reader looks at
  bool fixed = false;
  unsigned fixedOffset = 0;   // fixed columns: after the row's column count
  unsigned fixedSize = 0;     // fixed columns: bytes
  unsigned varIndex = 0;      // variable columns: index into the row's offset table
  unsigned minValueSize = 0;  // bytes the value's conversion reads once its length is not 0
};

// True when every row that a table scan cracks (live rows on the data pages owned by
// `tdefPage`, with a valid place in their page's row table) keeps its column count, null
// mask, offset table and every column's value inside the row (the null mask inside the page),
// and every value that is not empty is at least its column's `minValueSize` long. `size` must
// be whole pages; `hasVariableColumns` is whether the table definition has any.
bool TableRowsAreReadable(const unsigned char* image, std::size_t size, std::uint32_t tdefPage,
                          std::span<const ColumnLayout> columns, bool hasVariableColumns);

}  // namespace qm::jet
