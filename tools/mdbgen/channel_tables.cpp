#include "tools/mdbgen/channel_tables.h"

#include <nlohmann/json.hpp>

namespace qm::tools {
namespace {

using Json = nlohmann::json;

// Strict UTF-8 to UTF-16; the description is ours, so bad bytes are an error.
std::u16string Utf8ToUtf16Strict(const std::string& s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    int extra = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F, extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F, extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07, extra = 3;
    } else {
      throw Jet4Error("invalid UTF-8 in a name");
    }
    if (i + extra >= s.size()) throw Jet4Error("truncated UTF-8 in a name");
    for (int k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) throw Jet4Error("invalid UTF-8 in a name");
      cp = (cp << 6) | (c & 0x3F);
    }
    i += 1 + extra;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

Jet4Table ChannelsSchema() {
  // Interleaved with columns the reader does not use, as in MyTheatre's own table.
  Jet4Table t;
  t.name = u"Channels";
  t.columns = {{u"CHID", Jet4Type::Long, 0},       {u"Name", Jet4Type::Text, 255},
               {u"Provider", Jet4Type::Text, 255}, {u"Freq", Jet4Type::Long, 0},
               {u"NetID", Jet4Type::Long, 0},      {u"TSID", Jet4Type::Long, 0},
               {u"SID", Jet4Type::Long, 0},        {u"FavID", Jet4Type::Long, 0},
               {u"ChNum", Jet4Type::Long, 0}};
  return t;
}

Jet4Table FavoritesSchema() {
  Jet4Table t;
  t.name = u"Favorites";
  t.columns = {{u"FavID", Jet4Type::Long, 0}, {u"Name", Jet4Type::Text, 255}};
  return t;
}

std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(static_cast<char>(c));
  return out;
}

void FillRows(Jet4Table& t, const Json& rows, const char* key) {
  if (!rows.is_array()) throw Jet4Error(std::string("\"") + key + "\" must be an array");
  std::size_t index = 0;
  for (const auto& row : rows) {
    const std::string where = std::string(key) + "[" + std::to_string(index++) + "]";
    if (!row.is_object()) throw Jet4Error(where + " must be an object");
    for (const auto& item : row.items()) {
      bool known = false;
      for (const auto& c : t.columns) known = known || Narrow(c.name) == item.key();
      if (!known) throw Jet4Error(where + ": unknown column \"" + item.key() + "\"");
    }
    std::vector<Jet4Value> values;
    for (const auto& c : t.columns) {
      const auto it = row.find(Narrow(c.name));
      if (it == row.end() || it->is_null()) {
        values.emplace_back();
      } else if (c.type == Jet4Type::Text) {
        if (!it->is_string()) throw Jet4Error(where + "." + Narrow(c.name) + " must be a string");
        values.emplace_back(Utf8ToUtf16Strict(it->get<std::string>()));
      } else {
        if (!it->is_number_integer()) {
          throw Jet4Error(where + "." + Narrow(c.name) + " must be an integer");
        }
        values.emplace_back(it->get<std::int64_t>());
      }
    }
    t.rows.push_back(std::move(values));
  }
}

}  // namespace

std::vector<Jet4Table> BuildChannelTables(const std::string& json,
                                          const ChannelTablesOptions& options) {
  Json doc;
  try {
    doc = Json::parse(json);
  } catch (const Json::exception& e) {
    throw Jet4Error(std::string("description is not valid JSON: ") + e.what());
  }
  if (!doc.is_object()) throw Jet4Error("description must be a JSON object");
  for (const auto& item : doc.items()) {
    if (item.key() != "channels" && item.key() != "favorites") {
      throw Jet4Error("unknown key \"" + item.key() + "\"");
    }
  }
  std::vector<Jet4Table> tables;
  if (doc.contains("channels") && !options.omitChannels) {
    Jet4Table t = ChannelsSchema();
    FillRows(t, doc["channels"], "channels");
    tables.push_back(std::move(t));
  }
  if (doc.contains("favorites") && !options.omitFavorites) {
    Jet4Table t = FavoritesSchema();
    FillRows(t, doc["favorites"], "favorites");
    tables.push_back(std::move(t));
  }
  return tables;
}

}  // namespace qm::tools
