#include "common/jet_image_check.h"

namespace qm::jet {
namespace {

constexpr std::size_t kVersionOffset = 0x14;
constexpr unsigned char kVersionJet3 = 0x00;
constexpr std::size_t kJet3PageSize = 2048;
constexpr std::size_t kJet4PageSize = 4096;

constexpr unsigned char kPageTypeTableDef = 0x02;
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

}  // namespace qm::jet
