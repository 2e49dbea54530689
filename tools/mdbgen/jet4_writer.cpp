#include "tools/mdbgen/jet4_writer.h"

#include <array>
#include <cstring>
#include <string>

namespace qm::tools {
namespace {

constexpr std::size_t kPageSize = 4096;

// Database definition page (page 0).
constexpr std::size_t kMagicOffset = 0x00;
constexpr std::uint32_t kMagic = 0x00000100;
constexpr std::size_t kEngineNameOffset = 0x04;
constexpr char kEngineName[] = "Standard Jet DB";
constexpr std::size_t kVersionOffset = 0x14;
constexpr std::uint32_t kVersionJet4 = 0x01;
// The header from 0x18 on is RC4-enciphered with a fixed key; the fields below are its
// plain-text positions.
constexpr std::size_t kHeaderCipherOffset = 0x18;
constexpr std::size_t kHeaderCipherLength = 128;
constexpr std::array<std::uint8_t, 4> kHeaderCipherKey = {0xC7, 0xDA, 0x39, 0x6B};
constexpr std::size_t kCodePageOffset = 0x3C;   // 16-bit
constexpr std::size_t kSortOrderOffset = 0x6E;  // 16-bit collation id
constexpr std::uint16_t kCodePage1252 = 1252;
constexpr std::uint16_t kSortGeneral = 0x0409;
// 0x3E (page encoding key) and 0x42 (password) stay zero: not encoded, no password.

// Page types.
constexpr std::uint8_t kPageTypeData = 0x01;
constexpr std::uint8_t kPageTypeTableDef = 0x02;
constexpr std::uint8_t kPageMarker = 0x01;  // second byte of every written page

// Data page header.
constexpr std::size_t kDataFreeSpaceOffset = 2;
constexpr std::size_t kDataOwnerOffset = 4;  // table definition page of the rows' table
constexpr std::size_t kDataRowCountOffset = 12;
constexpr std::size_t kDataRowTableOffset = 14;  // 16-bit row start per row

// Table definition page.
constexpr std::size_t kTdefFreeSpaceOffset = 2;
constexpr std::size_t kTdefNextPageOffset = 4;
constexpr std::size_t kTdefLengthOffset = 8;
constexpr std::size_t kTdefRowCountOffset = 16;
constexpr std::size_t kTdefTableTypeOffset = 40;
constexpr std::size_t kTdefMaxColumnsOffset = 41;
constexpr std::size_t kTdefVarColumnsOffset = 43;
constexpr std::size_t kTdefColumnsOffset = 45;
constexpr std::size_t kTdefIndexCountOffset = 47;
constexpr std::size_t kTdefRealIndexCountOffset = 51;
constexpr std::size_t kTdefUsedPagesOffset = 55;
constexpr std::size_t kTdefFreePagesOffset = 59;
constexpr std::size_t kTdefColumnEntriesOffset = 63;
constexpr std::uint8_t kTableTypeUser = 0x4E;
constexpr std::uint8_t kTableTypeSystem = 0x53;
constexpr std::uint16_t kTdefTrailer = 0xFFFF;

// One column entry of a table definition.
constexpr std::size_t kColumnEntrySize = 25;
constexpr std::size_t kColTypeOffset = 0;
constexpr std::size_t kColNumberOffset = 5;
constexpr std::size_t kColVarIndexOffset = 7;
constexpr std::size_t kColNumber2Offset = 9;
constexpr std::size_t kColSortOrderOffset = 11;
constexpr std::size_t kColFlagsOffset = 15;
constexpr std::size_t kColFixedOffsetOffset = 21;
constexpr std::size_t kColLengthOffset = 23;
constexpr std::uint8_t kColFlagFixed = 0x01;
constexpr std::uint8_t kColFlagNullable = 0x02;

// Usage map rows (type 0: start page + bitmap, bit n = page start+n).
constexpr std::uint8_t kUsageMapInline = 0x00;
constexpr std::size_t kUsageMapBitmapBytes = 64;
constexpr std::size_t kMaxPages = kUsageMapBitmapBytes * 8;
constexpr std::uint32_t kUsageMapPage = 1;

// Catalog.
constexpr std::uint32_t kCatalogPage = 2;
constexpr std::int64_t kTablesContainerId = 0x0F000001;
constexpr std::int64_t kObjectTypeTable = 1;
constexpr std::int64_t kSystemObjectFlags = 0x80000002;
constexpr double kCatalogDate = 38353.0;  // 2005-01-01, fixed so output is reproducible

// Rows: 16-bit column count first, fixed columns after it.
constexpr std::size_t kRowColumnCountSize = 2;

void Put8(std::vector<std::uint8_t>& b, std::size_t at, std::uint8_t v) { b.at(at) = v; }
void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b.at(at) = static_cast<std::uint8_t>(v);
  b.at(at + 1) = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}
void Append16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void AppendUcs2(std::vector<std::uint8_t>& b, std::u16string_view s) {
  for (char16_t c : s) Append16(b, static_cast<std::uint16_t>(c));
}
void AppendLe(std::vector<std::uint8_t>& b, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::string Narrow(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

void Rc4(const std::array<std::uint8_t, 4>& key, std::uint8_t* data, std::size_t n) {
  std::array<std::uint8_t, 256> s{};
  for (int i = 0; i < 256; ++i) s[i] = static_cast<std::uint8_t>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + key[i % key.size()]) & 0xFF;
    std::swap(s[i], s[j]);
  }
  for (std::size_t k = 0, i = 0, j = 0; k < n; ++k) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    data[k] ^= s[(s[i] + s[j]) & 0xFF];
  }
}

bool IsFixed(Jet4Type t) {
  return t == Jet4Type::Byte || t == Jet4Type::Int || t == Jet4Type::Long ||
         t == Jet4Type::DateTime;
}

std::uint16_t ColumnLength(const Jet4Column& c) {
  switch (c.type) {
    case Jet4Type::Byte:
      return 1;
    case Jet4Type::Int:
      return 2;
    case Jet4Type::Long:
      return 4;
    case Jet4Type::DateTime:
      return 8;
    case Jet4Type::Text:
      return static_cast<std::uint16_t>(c.maxChars * 2);
    case Jet4Type::Ole:
    case Jet4Type::Memo:
      return 0;
  }
  return 0;
}

// Where each column lives in a row.
struct ColumnPlace {
  bool fixed = false;
  std::uint16_t fixedOffset = 0;  // from the end of the column count
  std::uint16_t varIndex = 0;
  std::uint16_t length = 0;
};

struct TableLayout {
  std::vector<ColumnPlace> places;
  std::uint16_t fixedBytes = 0;
  std::uint16_t varColumns = 0;
};

TableLayout LayOut(const Jet4Table& t) {
  if (t.columns.empty() || t.columns.size() > 255) {
    throw Jet4Error("table " + Narrow(t.name) + ": 1 to 255 columns");
  }
  TableLayout l;
  for (const auto& c : t.columns) {
    if (c.type == Jet4Type::Text && (c.maxChars == 0 || c.maxChars > 255)) {
      throw Jet4Error("column " + Narrow(c.name) + ": text holds 1 to 255 characters");
    }
    ColumnPlace p;
    p.fixed = IsFixed(c.type);
    p.length = ColumnLength(c);
    if (p.fixed) {
      p.fixedOffset = l.fixedBytes;
      l.fixedBytes = static_cast<std::uint16_t>(l.fixedBytes + p.length);
    } else {
      p.varIndex = l.varColumns++;
    }
    l.places.push_back(p);
  }
  return l;
}

[[noreturn]] void BadValue(const Jet4Table& t, const Jet4Column& c, const std::string& why) {
  throw Jet4Error("table " + Narrow(t.name) + ", column " + Narrow(c.name) + ": " + why);
}

void PutFixed(std::vector<std::uint8_t>& row, std::size_t at, const Jet4Table& t,
              const Jet4Column& c, const Jet4Value& v) {
  if (c.type == Jet4Type::DateTime) {
    const double* d = std::get_if<double>(&v);
    if (!d) BadValue(t, c, "expects a date number");
    std::uint64_t bits = 0;
    std::memcpy(&bits, d, sizeof bits);
    for (int i = 0; i < 8; ++i) row.at(at + i) = static_cast<std::uint8_t>(bits >> (8 * i));
    return;
  }
  const std::int64_t* n = std::get_if<std::int64_t>(&v);
  if (!n) BadValue(t, c, "expects an integer");
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  int bytes = 0;
  switch (c.type) {
    case Jet4Type::Byte:
      lo = 0, hi = 0xFF, bytes = 1;
      break;
    case Jet4Type::Int:
      lo = -0x8000, hi = 0x7FFF, bytes = 2;
      break;
    default:
      lo = -0x80000000LL, hi = 0xFFFFFFFFLL, bytes = 4;
      break;
  }
  if (*n < lo || *n > hi) BadValue(t, c, "value " + std::to_string(*n) + " out of range");
  for (int i = 0; i < bytes; ++i) {
    row.at(at + i) = static_cast<std::uint8_t>(static_cast<std::uint64_t>(*n) >> (8 * i));
  }
}

// Row: column count, fixed area, variable data, then backwards from the end: null mask,
// variable column count, one start offset per variable column, end-of-data offset.
std::vector<std::uint8_t> EncodeRow(const Jet4Table& t, const TableLayout& l,
                                    const std::vector<Jet4Value>& values) {
  if (values.size() != t.columns.size()) {
    throw Jet4Error("table " + Narrow(t.name) + ": a row has " + std::to_string(values.size()) +
                    " values for " + std::to_string(t.columns.size()) + " columns");
  }
  const std::size_t n = t.columns.size();
  std::vector<std::uint8_t> nullMask((n + 7) / 8, 0);  // bit set = value present
  std::vector<std::uint8_t> row(kRowColumnCountSize + l.fixedBytes, 0);
  Put16(row, 0, static_cast<std::uint16_t>(n));
  std::vector<std::uint16_t> varStarts(l.varColumns, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const Jet4Column& c = t.columns[i];
    const ColumnPlace& p = l.places[i];
    const Jet4Value& v = values[i];
    const bool present = !std::holds_alternative<std::monostate>(v);
    if (p.fixed) {
      if (present) PutFixed(row, kRowColumnCountSize + p.fixedOffset, t, c, v);
    } else {
      // Variable data follows in variable-column order, which is column order here.
      varStarts[p.varIndex] = static_cast<std::uint16_t>(row.size());
      if (present) {
        const std::u16string* s = std::get_if<std::u16string>(&v);
        if (c.type != Jet4Type::Text) BadValue(t, c, "memo and OLE columns hold only NULL");
        if (!s) BadValue(t, c, "expects a text");
        if (s->size() > c.maxChars) BadValue(t, c, "text longer than the column");
        AppendUcs2(row, *s);
      }
    }
    if (present) nullMask[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  }
  if (l.varColumns > 0) {
    const auto endOfData = static_cast<std::uint16_t>(row.size());
    Append16(row, endOfData);
    for (std::size_t k = l.varColumns; k-- > 0;) Append16(row, varStarts[k]);
    Append16(row, l.varColumns);
  }
  row.insert(row.end(), nullMask.begin(), nullMask.end());
  return row;
}

std::vector<std::uint8_t> NewPage(std::uint8_t type) {
  std::vector<std::uint8_t> p(kPageSize, 0);
  p[0] = type;
  p[1] = kPageMarker;
  return p;
}

// Packs rows into data pages owned by `owner`, filling each page from its end.
std::vector<std::vector<std::uint8_t>> PackRows(const std::vector<std::vector<std::uint8_t>>& rows,
                                                std::uint32_t owner, const std::string& what) {
  std::vector<std::vector<std::uint8_t>> pages;
  std::size_t r = 0;
  while (r < rows.size()) {
    auto page = NewPage(kPageTypeData);
    Put32(page, kDataOwnerOffset, owner);
    std::size_t count = 0;
    std::size_t start = kPageSize;
    while (r < rows.size()) {
      const std::size_t len = rows[r].size();
      const std::size_t headerEnd = kDataRowTableOffset + 2 * (count + 1);
      if (len + headerEnd > start) break;
      start -= len;
      std::memcpy(page.data() + start, rows[r].data(), len);
      Put16(page, kDataRowTableOffset + 2 * count, static_cast<std::uint16_t>(start));
      ++count;
      ++r;
    }
    if (count == 0) throw Jet4Error(what + ": a row does not fit a page");
    Put16(page, kDataRowCountOffset, static_cast<std::uint16_t>(count));
    Put16(page, kDataFreeSpaceOffset,
          static_cast<std::uint16_t>(start - (kDataRowTableOffset + 2 * count)));
    pages.push_back(std::move(page));
  }
  return pages;
}

std::vector<std::uint8_t> UsageMapRow(const std::vector<std::uint32_t>& pages) {
  std::vector<std::uint8_t> row;
  row.push_back(kUsageMapInline);
  AppendLe(row, 0, 4);  // bitmap starts at page 0
  std::vector<std::uint8_t> bitmap(kUsageMapBitmapBytes, 0);
  for (std::uint32_t p : pages) bitmap.at(p / 8) |= static_cast<std::uint8_t>(1u << (p % 8));
  row.insert(row.end(), bitmap.begin(), bitmap.end());
  return row;
}

std::uint32_t PageRow(std::uint32_t page, std::uint32_t row) { return (page << 8) | row; }

std::vector<std::uint8_t> TableDefinitionPage(const Jet4Table& t, const TableLayout& l, bool system,
                                              std::uint32_t usedMap, std::uint32_t freeMap) {
  auto page = NewPage(kPageTypeTableDef);
  Put32(page, kTdefNextPageOffset, 0);
  Put32(page, kTdefRowCountOffset, static_cast<std::uint32_t>(t.rows.size()));
  Put8(page, kTdefTableTypeOffset, system ? kTableTypeSystem : kTableTypeUser);
  const auto n = static_cast<std::uint16_t>(t.columns.size());
  Put16(page, kTdefMaxColumnsOffset, n);
  Put16(page, kTdefVarColumnsOffset, l.varColumns);
  Put16(page, kTdefColumnsOffset, n);
  Put32(page, kTdefIndexCountOffset, 0);
  Put32(page, kTdefRealIndexCountOffset, 0);
  Put32(page, kTdefUsedPagesOffset, usedMap);
  Put32(page, kTdefFreePagesOffset, freeMap);

  std::size_t at = kTdefColumnEntriesOffset;
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    const Jet4Column& c = t.columns[i];
    const ColumnPlace& p = l.places[i];
    Put8(page, at + kColTypeOffset, static_cast<std::uint8_t>(c.type));
    Put16(page, at + kColNumberOffset, static_cast<std::uint16_t>(i));
    Put16(page, at + kColVarIndexOffset, p.fixed ? 0 : p.varIndex);
    Put16(page, at + kColNumber2Offset, static_cast<std::uint16_t>(i));
    if (c.type == Jet4Type::Text || c.type == Jet4Type::Memo) {
      Put16(page, at + kColSortOrderOffset, kSortGeneral);
    }
    Put8(page, at + kColFlagsOffset,
         static_cast<std::uint8_t>((p.fixed ? kColFlagFixed : 0) | kColFlagNullable));
    Put16(page, at + kColFixedOffsetOffset, p.fixed ? p.fixedOffset : 0);
    Put16(page, at + kColLengthOffset, p.length);
    at += kColumnEntrySize;
  }
  std::vector<std::uint8_t> names;
  for (const auto& c : t.columns) {
    Append16(names, static_cast<std::uint16_t>(c.name.size() * 2));
    AppendUcs2(names, c.name);
  }
  Append16(names, kTdefTrailer);
  if (at + names.size() > kPageSize) {
    throw Jet4Error("table " + Narrow(t.name) + ": definition does not fit one page");
  }
  std::memcpy(page.data() + at, names.data(), names.size());
  at += names.size();
  Put32(page, kTdefLengthOffset, static_cast<std::uint32_t>(at));
  Put16(page, kTdefFreeSpaceOffset, static_cast<std::uint16_t>(kPageSize - at));
  return page;
}

Jet4Table CatalogTable() {
  Jet4Table t;
  t.name = u"MSysObjects";
  t.columns = {
      {u"Id", Jet4Type::Long, 0},
      {u"ParentId", Jet4Type::Long, 0},
      {u"Name", Jet4Type::Text, 255},
      {u"Type", Jet4Type::Int, 0},
      {u"DateCreate", Jet4Type::DateTime, 0},
      {u"DateUpdate", Jet4Type::DateTime, 0},
      {u"Flags", Jet4Type::Long, 0},
      {u"Connect", Jet4Type::Memo, 0},
      {u"Database", Jet4Type::Memo, 0},
      {u"ForeignName", Jet4Type::Memo, 0},
      {u"LvProp", Jet4Type::Ole, 0},
  };
  return t;
}

std::vector<Jet4Value> CatalogRow(std::int64_t id, const std::u16string& name, std::int64_t flags) {
  return {
      id, kTablesContainerId, name, kObjectTypeTable, kCatalogDate, kCatalogDate, flags, {}, {}, {},
      {}};
}

std::vector<std::uint8_t> HeaderPage() {
  std::vector<std::uint8_t> page(kPageSize, 0);
  Put32(page, kMagicOffset, kMagic);
  std::memcpy(page.data() + kEngineNameOffset, kEngineName, sizeof kEngineName);
  Put32(page, kVersionOffset, kVersionJet4);
  Put16(page, kCodePageOffset, kCodePage1252);
  Put16(page, kSortOrderOffset, kSortGeneral);
  Rc4(kHeaderCipherKey, page.data() + kHeaderCipherOffset, kHeaderCipherLength);
  return page;
}

}  // namespace

std::vector<std::uint8_t> WriteJet4Database(const std::vector<Jet4Table>& tables) {
  // Page plan, in the order Access itself keeps them: 0 header, 1 usage maps, 2 catalog
  // definition, the catalog's data pages, then per user table its definition and data pages.
  struct Planned {
    const Jet4Table* table;
    TableLayout layout;
    std::vector<std::vector<std::uint8_t>> rows;
    std::uint32_t tdefPage = 0;
    std::uint32_t firstDataPage = 0;
    std::size_t dataPages = 0;
  };
  Jet4Table catalog = CatalogTable();
  catalog.rows.push_back(CatalogRow(kCatalogPage, catalog.name, kSystemObjectFlags));
  // Catalog rows have the same size whatever the table ids are, so the catalog's page count
  // is known before the user tables are placed.
  for (const auto& t : tables) catalog.rows.push_back(CatalogRow(0, t.name, 0));
  const TableLayout catalogLayout = LayOut(catalog);
  auto encodeCatalog = [&] {
    std::vector<std::vector<std::uint8_t>> rows;
    for (const auto& r : catalog.rows) rows.push_back(EncodeRow(catalog, catalogLayout, r));
    return PackRows(rows, kCatalogPage, "MSysObjects");
  };
  const std::uint32_t catalogFirst = kCatalogPage + 1;
  std::uint32_t next = catalogFirst + static_cast<std::uint32_t>(encodeCatalog().size());

  std::vector<Planned> user;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const Jet4Table& t = tables[i];
    Planned p{&t, LayOut(t), {}, 0, 0, 0};
    for (const auto& r : t.rows) p.rows.push_back(EncodeRow(t, p.layout, r));
    p.tdefPage = next++;
    p.firstDataPage = next;
    p.dataPages = PackRows(p.rows, p.tdefPage, Narrow(t.name)).size();
    next += static_cast<std::uint32_t>(p.dataPages);
    catalog.rows[i + 1][0] = static_cast<std::int64_t>(p.tdefPage);
    user.push_back(std::move(p));
  }
  const auto catalogPages = encodeCatalog();
  const std::uint32_t pageCount = next;
  if (pageCount > kMaxPages) throw Jet4Error("too much data for one usage map");

  // Usage maps: row 0 all pages, then per table (catalog first) its data pages and an empty
  // free-space map.
  std::vector<std::vector<std::uint8_t>> mapRows;
  std::vector<std::uint32_t> all;
  for (std::uint32_t i = 0; i < pageCount; ++i) all.push_back(i);
  mapRows.push_back(UsageMapRow(all));
  auto addMaps = [&](std::uint32_t first, std::size_t count) {
    std::vector<std::uint32_t> owned;
    for (std::size_t i = 0; i < count; ++i) owned.push_back(first + static_cast<std::uint32_t>(i));
    const auto used = static_cast<std::uint32_t>(mapRows.size());
    mapRows.push_back(UsageMapRow(owned));
    mapRows.push_back(UsageMapRow({}));
    return std::pair{PageRow(kUsageMapPage, used), PageRow(kUsageMapPage, used + 1)};
  };
  const auto catalogMaps = addMaps(catalogFirst, catalogPages.size());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> userMaps;
  for (const auto& p : user) userMaps.push_back(addMaps(p.firstDataPage, p.dataPages));
  auto mapPages = PackRows(mapRows, 0, "usage maps");
  if (mapPages.size() != 1) throw Jet4Error("too many tables");

  std::vector<std::uint8_t> file;
  file.reserve(pageCount * kPageSize);
  auto append = [&file](const std::vector<std::uint8_t>& page) {
    file.insert(file.end(), page.begin(), page.end());
  };
  append(HeaderPage());
  append(mapPages[0]);
  append(TableDefinitionPage(catalog, catalogLayout, true, catalogMaps.first, catalogMaps.second));
  for (const auto& page : catalogPages) append(page);
  for (std::size_t i = 0; i < user.size(); ++i) {
    const auto& p = user[i];
    append(TableDefinitionPage(*p.table, p.layout, false, userMaps[i].first, userMaps[i].second));
    for (const auto& page : PackRows(p.rows, p.tdefPage, Narrow(p.table->name))) append(page);
  }
  return file;
}

}  // namespace qm::tools
