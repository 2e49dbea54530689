// Structural checks on an Access (Jet 3 / Jet 4) database image for what libmdb relies on
// without checking it itself. libmdb dereferences a table's usage map before it knows that
// the map's row exists, so a damaged file would crash it; the channel database reader asks
// these checks first and treats a failed one like a missing table. Pure functions over
// caller-owned memory.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace qm::jet
