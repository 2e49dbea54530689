// MyTheatre's channel database through mdbtools' libmdb, which reads the Access file
// directly. libmdb hands every bound column over as text (UTF-8 for names, decimal for
// numbers); a NULL arrives as an empty value and becomes 0 or an empty name. libmdb
// cannot tell the end of a table from a damaged page, so the channel query also counts
// as failed when it delivers fewer rows than the table definition announces (a cut or
// corrupt file). The file is read into memory and handed over in whole pages. Handles are
// per call, so concurrent readers share no libmdb state (libmdb keeps none of its own).
// The reader's header first: mdbtools.h opens an extern "C" block around glib's headers, which
// need the C++ headers to have been seen already.
#include "common/channel_database.h"
// (kept apart so that formatting does not sort it below mdbtools.h)
#include <mdbtools.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel_database_image.h"
#include "common/channel_database_parts.h"
#include "common/jet_image_check.h"
#include "platform/process/paths.h"
#include "platform/text/text.h"

namespace {

constexpr std::uint32_t kCatalogPage = 2;  // MSysObjects' table definition

// Bytes libmdb's conversion of a value to text reads from the value's start whatever length
// the row gives it (0: only as many as the length).
unsigned MinValueSize(int type) {
  switch (type) {
    case MDB_BYTE:
      return 1;
    case MDB_INT:
      return 2;
    case MDB_LONGINT:
    case MDB_FLOAT:
    case MDB_COMPLEX:
      return 4;
    case MDB_MONEY:
    case MDB_DOUBLE:
    case MDB_DATETIME:
      return 8;
    case MDB_OLE:
    case MDB_MEMO:
      return MDB_MEMO_OVERHEAD;
    case MDB_REPID:
      return 16;
    case MDB_NUMERIC:
      return 17;
    default:
      return 0;
  }
}

// Where libmdb will look for each of the table's columns in a row.
std::vector<qm::jet::ColumnLayout> RowLayout(const MdbTableDef& table) {
  std::vector<qm::jet::ColumnLayout> layout;
  for (unsigned i = 0; i < table.columns->len; ++i) {
    const auto* col = static_cast<const MdbColumn*>(g_ptr_array_index(table.columns, i));
    qm::jet::ColumnLayout c;
    c.nullBit = static_cast<unsigned>(std::max({col->col_num, col->row_col_num, 0}));
    c.fixed = col->is_fixed != 0;
    c.fixedOffset = static_cast<unsigned>(std::max(col->fixed_offset, 0));
    c.fixedSize = static_cast<unsigned>(std::max(col->col_size, 0));
    c.varIndex = col->var_col_num;
    c.minValueSize = MinValueSize(col->col_type);
    layout.push_back(c);
  }
  return layout;
}

// The database image that the handle reads, for the checks libmdb does not make itself.
struct Image {
  const unsigned char* data;
  std::size_t size;  // whole pages
  bool TableIsReadable(unsigned long tdefPage) const {
    return tdefPage <= UINT32_MAX &&
           qm::jet::TableHasUsageMap(data, size, static_cast<std::uint32_t>(tdefPage));
  }
  // Every row a scan of the table (its columns read) will crack stays inside its page.
  bool RowsAreReadable(const MdbTableDef& table) const {
    if (!table.entry || table.entry->table_pg > UINT32_MAX || !table.columns) return false;
    return qm::jet::TableRowsAreReadable(data, size,
                                         static_cast<std::uint32_t>(table.entry->table_pg),
                                         RowLayout(table), table.num_var_cols > 0);
  }
};

struct HandleCloser {
  void operator()(MdbHandle* h) const { mdb_close(h); }
};
using Handle = std::unique_ptr<MdbHandle, HandleCloser>;

struct TableFreer {
  void operator()(MdbTableDef* t) const { mdb_free_tabledef(t); }
};
using Table = std::unique_ptr<MdbTableDef, TableFreer>;

bool SameName(const char* a, std::string_view b) {
  if (std::strlen(a) != b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The bound result columns of one query, in the query's order.
class Bindings {
 public:
  // Opens the table, reads its columns and binds the named ones; false when the table or a
  // column is missing (the query could not be prepared).
  bool Bind(MdbHandle* mdb, const Image& image, const char* tableName,
            std::initializer_list<std::string_view> names) {
    table_.reset(mdb_read_table_by_name(mdb, const_cast<gchar*>(tableName), MDB_TABLE));
    if (!table_ || !table_->entry || !image.TableIsReadable(table_->entry->table_pg)) return false;
    if (!mdb_read_columns(table_.get()) || !image.RowsAreReadable(*table_)) return false;
    mdb_rewind_table(table_.get());
    std::vector<int> numbers;
    for (std::string_view name : names) {
      int number = 0;
      for (unsigned i = 0; i < table_->columns->len && number == 0; ++i) {
        const auto* col = static_cast<const MdbColumn*>(g_ptr_array_index(table_->columns, i));
        if (col && SameName(col->name, name)) number = static_cast<int>(i) + 1;
      }
      if (number == 0) return false;
      numbers.push_back(number);
    }
    columns_.resize(numbers.size());
    for (std::size_t k = 0; k < numbers.size(); ++k) {
      columns_[k].buffer.assign(MDB_BIND_SIZE + 1, '\0');
      if (mdb_bind_column(table_.get(), numbers[k], columns_[k].buffer.data(),
                          &columns_[k].length) < 0) {
        return false;
      }
    }
    return true;
  }

  bool Fetch() {
    for (auto& c : columns_) {
      c.buffer[0] = '\0';
      c.length = 0;
    }
    if (!mdb_fetch_row(table_.get())) return false;
    ++fetched_;
    return true;
  }

  // The value as text; empty for NULL.
  std::string_view Text(std::size_t i) const {
    const Column& c = columns_[i];
    if (c.length <= 0) return {};
    const std::size_t n = std::min(static_cast<std::size_t>(c.length), c.buffer.size() - 1);
    return std::string_view(c.buffer.data(), strnlen(c.buffer.data(), n));
  }

  // The value as the 32 bits an unsigned 32-bit binding would hold; NULL or no number is 0.
  uint32_t Number(std::size_t i) const {
    const std::string_view s = Text(i);
    if (s.empty()) return 0;
    int64_t whole = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), whole);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return static_cast<uint32_t>(whole);
    // Not a plain integer (a fractional or floating column): take the integer part.
    const std::string copy(s);
    const double d = std::strtod(copy.c_str(), nullptr);
    if (!(d > -9.2e18 && d < 9.2e18)) return 0;
    return static_cast<uint32_t>(static_cast<int64_t>(d));
  }

  std::u16string Name(std::size_t i) const {
    std::u16string name = qm::platform::Utf8ToUtf16(Text(i));
    if (name.size() > kChannelDatabaseNameUnits) name.resize(kChannelDatabaseNameUnits);
    return name;
  }

  unsigned Fetched() const { return fetched_; }
  unsigned Announced() const { return table_->num_rows; }

 private:
  struct Column {
    std::vector<char> buffer;
    int length = 0;
  };
  Table table_;
  std::vector<Column> columns_;
  unsigned fetched_ = 0;
};

// "Select CHID, Name, NetID, TSID, SID, FavID, ChNum from Channels where FavID <> 0"
bool ReadChannels(MdbHandle* mdb, const Image& image, ChannelDatabase& database) {
  Bindings q;
  if (!q.Bind(mdb, image, "Channels", {"CHID", "Name", "NetID", "TSID", "SID", "FavID", "ChNum"})) {
    return false;
  }
  while (q.Fetch()) {
    ChannelRecord r;
    r.CHID = static_cast<int32_t>(q.Number(0));
    r.Name = q.Name(1);
    r.NetID = static_cast<uint16_t>(q.Number(2));
    r.TSID = static_cast<uint16_t>(q.Number(3));
    r.SID = static_cast<uint16_t>(q.Number(4));
    r.FavID = static_cast<int32_t>(q.Number(5));
    r.ChNum = static_cast<int32_t>(q.Number(6));
    if (r.FavID == 0) continue;  // NULL <> 0 is not true either
    database.Channels[r.CHID] = std::move(r);
  }
  return q.Fetched() >= q.Announced();
}

// "Select FavID, Name from Favorites"; a failure only ends the names.
void ReadFavorites(MdbHandle* mdb, const Image& image, ChannelDatabase& database) {
  Bindings q;
  if (!q.Bind(mdb, image, "Favorites", {"FavID", "Name"})) return;
  while (q.Fetch()) database.Favorites[static_cast<int32_t>(q.Number(0))] = q.Name(1);
}

// The catalog query that mdb_read_catalog runs scans MSysObjects like any table: its rows are
// checked first, through a table definition read the way that query reads it.
bool CatalogIsReadable(MdbHandle* mdb, const Image& image) {
  MdbCatalogEntry entry{};
  entry.mdb = mdb;
  std::strncpy(entry.object_name, "MSysObjects", sizeof(entry.object_name) - 1);
  entry.object_type = MDB_TABLE;
  entry.table_pg = kCatalogPage;
  Table table(mdb_read_table(&entry));
  return table && mdb_read_columns(table.get()) && image.RowsAreReadable(*table);
}

int32_t ReadImage(const void* image, std::size_t size, ChannelDatabase& database) {
  int32_t result = 0;
  // libmdb reads a page cut short by the end of the file as whole, with the rest of its page
  // buffer left over from the previous page: only whole pages are handed to it.
  const Image view{static_cast<const unsigned char*>(image),
                   qm::jet::WholePages(static_cast<const unsigned char*>(image), size)};
  // libmdb takes a mutable pointer but only reads through it; the image outlives the handle.
  Handle mdb(view.TableIsReadable(kCatalogPage)
                 ? mdb_open_buffer(const_cast<void*>(image), view.size, MDB_NOFLAGS)
                 : nullptr);
  if (mdb && CatalogIsReadable(mdb.get(), view) && mdb_read_catalog(mdb.get(), MDB_TABLE) &&
      ReadChannels(mdb.get(), view, database)) {
    result = 1;
    ReadFavorites(mdb.get(), view, database);
  }
  mdb.reset();
  JoinFavoriteNames(database);
  return result;
}

}  // namespace

int32_t ReadChannelDatabase(const std::u16string& directory, ChannelDatabase& database) {
  if (directory.empty()) return 0;
  std::ifstream in(qm::platform::ToNativePath(ChannelDatabaseFile(directory)), std::ios::binary);
  std::vector<char> image;
  if (in) image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return ReadImage(image.data(), image.size(), database);
}

int32_t ReadChannelDatabaseImage(const void* image, std::size_t size, ChannelDatabase& database) {
  return ReadImage(image, size, database);
}
