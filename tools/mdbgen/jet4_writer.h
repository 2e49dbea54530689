// A minimal Jet 4 (Access 2000) database writer for test data.
// It writes a complete file in one pass: the database definition page, one page of usage
// maps, the MSysObjects catalog (so readers can list the tables), and per table one table
// definition page followed by its data pages. No indexes, no long values (memo and OLE columns
// may only hold NULL), text as uncompressed UCS-2. Pure function, no shared state.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace qm::tools {

// Column type codes as stored in a table definition.
enum class Jet4Type : std::uint8_t {
  Byte = 0x02,
  Int = 0x03,       // 16-bit signed
  Long = 0x04,      // 32-bit signed
  DateTime = 0x08,  // double, days since 1899-12-30
  Text = 0x0A,      // up to 255 characters
  Ole = 0x0B,       // NULL only
  Memo = 0x0C,      // NULL only
};

struct Jet4Column {
  std::u16string name;
  Jet4Type type = Jet4Type::Long;
  std::uint16_t maxChars = 255;  // Text only
};

// NULL, an integer (Byte/Int/Long; Long keeps the low 32 bits of values up to 2^32-1),
// a date (DateTime), or a text (Text).
using Jet4Value = std::variant<std::monostate, std::int64_t, double, std::u16string>;

struct Jet4Table {
  std::u16string name;
  std::vector<Jet4Column> columns;
  std::vector<std::vector<Jet4Value>> rows;  // each row has one value per column
};

struct Jet4Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Builds the whole file. Throws Jet4Error when a value does not fit its column, a row does
// not fit a page, or the file would outgrow what one usage map can describe.
std::vector<std::uint8_t> WriteJet4Database(const std::vector<Jet4Table>& tables);

}  // namespace qm::tools
