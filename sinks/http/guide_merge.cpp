#include "sinks/http/guide_merge.h"

#include <cstdio>

#include "platform/sync/local_time.h"
#include "sinks/http/listing_file.h"
#include "sinks/http/xml_tree.h"

namespace qm::http_sink {
namespace {

constexpr size_t kTimeDigits = 14;  // YYYYMMDDHHMMSS

// The listing files' format spells two of its category words wrongly; the guide that media
// centers show writes them as they are meant.
struct CategorySpelling {
  std::string_view written;
  std::string_view meant;
};
constexpr CategorySpelling kCategorySpellings[] = {
    {"Edicational", "Educational"},
    {"Politics/Ecomonics", "Politics/Economics"},
};

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t extra;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string_view CategoryText(std::string_view category) {
  for (const auto& spelling : kCategorySpellings) {
    if (category == spelling.written) return spelling.meant;
  }
  return category;
}

std::string XmlSafeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (IsValidUtf8(text)) {
    for (size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
      // U+FFFE and U+FFFF (EF BF BE/BF) are not XML characters either.
      if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
          static_cast<unsigned char>(text[i + 2]) >= 0xBE) {
        i += 2;
        continue;
      }
      out += static_cast<char>(c);
    }
    return out;
  }
  for (const char ch : text) {  // ISO 8859-1
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
    if (c >= 0x7F && c < 0xA0) continue;
    AppendUtf8(out, c);
  }
  return out;
}

std::optional<std::string> WithUtcOffset(std::string_view localTime) {
  if (localTime.size() < kTimeDigits) return std::nullopt;
  for (size_t i = 0; i < kTimeDigits; ++i) {
    if (localTime[i] < '0' || localTime[i] > '9') return std::nullopt;
  }
  const std::string_view rest = localTime.substr(kTimeDigits);
  if (!rest.empty()) {
    // Already "YYYYMMDDHHMMSS +hhmm" (or -hhmm).
    if (rest.size() == 6 && rest[0] == ' ' && (rest[1] == '+' || rest[1] == '-')) {
      for (size_t i = 2; i < 6; ++i) {
        if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
      }
      return std::string(localTime);
    }
    return std::nullopt;
  }
  auto number = [&](size_t at, size_t digits) {
    int value = 0;
    for (size_t i = 0; i < digits; ++i) value = value * 10 + (localTime[at + i] - '0');
    return value;
  };
  std::tm tm{};
  tm.tm_year = number(0, 4) - 1900;
  tm.tm_mon = number(4, 2) - 1;
  tm.tm_mday = number(6, 2);
  tm.tm_hour = number(8, 2);
  tm.tm_min = number(10, 2);
  tm.tm_sec = number(12, 2);
  tm.tm_isdst = -1;  // the rules of the machine's time zone decide
  const std::time_t when = std::mktime(&tm);
  if (when == static_cast<std::time_t>(-1)) return std::nullopt;
  std::tm local{};
  long offset = 0;
  if (!qm::platform::LocalTime(when, &local, &offset)) return std::nullopt;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char text[96];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d %c%02d%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                offset < 0 ? '-' : '+', static_cast<int>(minutes / 60 % 100),
                static_cast<int>(minutes % 60));
  return std::string(text);
}

std::string MakeGuide(const std::vector<Channel>& channels, const std::string& listingsDir,
                      GuideCounts* counts) {
  XmlElement tv("tv");
  tv.AddAttribute("generator-info-name", "Quillmarsh");
  GuideCounts tally;
  for (const Channel& channel : channels) {
    auto& element = tv.AddChild("channel");
    element.AddAttribute("id", channel.id);
    element.AddChild("display-name").SetText(XmlSafeText(channel.name));
    element.AddChild("display-name").SetText(channel.number);
    ++tally.channels;
  }
  for (const Channel& channel : channels) {
    if (listingsDir.empty()) break;
    const std::string path = listingsDir + "/" + std::to_string(channel.frequency) + ".xml";
    const auto listing = LoadListingFile(path);
    if (!listing || listing->name != "tv") continue;
    for (const XmlElement& source : listing->children) {
      if (source.name != "programme") continue;
      const std::string* startText = source.Attribute("start");
      const auto start = WithUtcOffset(startText != nullptr ? *startText : "");
      if (!start) continue;
      std::optional<std::string> stop;
      if (const std::string* stopText = source.Attribute("stop"); stopText != nullptr) {
        stop = WithUtcOffset(*stopText);
        if (!stop) continue;
      }
      std::vector<const XmlElement*> titles, descs, categories;
      for (const XmlElement& child : source.children) {
        if (child.name == "title") titles.push_back(&child);
        if (child.name == "desc") descs.push_back(&child);
        if (child.name == "category") categories.push_back(&child);
      }
      if (titles.empty()) continue;  // a programme needs a title
      auto& programme = tv.AddChild("programme");
      programme.AddAttribute("start", *start);
      if (stop) programme.AddAttribute("stop", *stop);
      programme.AddAttribute("channel", channel.id);
      for (const auto* group : {&titles, &descs, &categories}) {
        for (const XmlElement* node : *group) {
          auto& copy = programme.AddChild(node->name);
          const std::string* langText = node->Attribute("lang");
          const std::string lang = XmlSafeText(langText != nullptr ? *langText : "");
          if (!lang.empty()) copy.AddAttribute("lang", lang);
          copy.SetText(XmlSafeText(group == &categories ? CategoryText(node->text)
                                                        : std::string_view(node->text)));
        }
      }
      ++tally.programmes;
    }
  }
  if (counts != nullptr) *counts = tally;
  return SaveXml(tv);
}

}  // namespace qm::http_sink
