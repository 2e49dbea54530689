// INI section reader with the GetPrivateProfileSectionW contract (see profile_section.h).
#include "platform/registry/profile_section.h"

#include "platform/text/text.h"

namespace qm::platform {
namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\v' || c == u'\f'; }

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Halving the byte count drops an odd last byte: 5 bytes give 2 units, so bytes[2 * i + 1] stays
// in range.
std::u16string DecodeUtf16(std::string_view bytes, bool bigEndian) {
  std::u16string text(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed; without the cast a byte such as 0xE9 would widen to a negative
    // int, and the OR would fill the other half of the unit with ones.
    const auto a = static_cast<unsigned char>(bytes[2 * i]);
    const auto b = static_cast<unsigned char>(bytes[2 * i + 1]);
    text[i] = static_cast<char16_t>(bigEndian ? (a << 8) | b : (b << 8) | a);
  }
  return text;
}

// The file's text: UTF-16 with a byte-order mark, otherwise UTF-8 (BOM optional).
std::u16string DecodeFile(std::string_view bytes) {
  std::u16string text;
  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
    text = DecodeUtf16(bytes.substr(2), false);
  } else if (bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF') {
    text = DecodeUtf16(bytes.substr(2), true);
  } else {
    // Left in place, the mark would sit before the first '[' and ParseText would not see that line
    // as a header.
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    text = Utf8ToUtf16(bytes);
  }
  // A NUL inside an entry would end it early in the double-NUL list; such units are dropped.
  std::erase(text, u'\0');
  return text;
}

// Writes entries into the caller's buffer with the Windows cut rule.
class SectionWriter {
 public:
  SectionWriter(char16_t* buffer, std::uint32_t units) : buffer_(buffer), units_(units) {}

  void Add(std::u16string_view key, std::u16string_view value, bool hasValue) {
    Put(key);
    if (hasValue) {
      Put(u"=");
      Put(value);
    }
    // The length is given because a view built from u"" alone would be empty and write nothing.
    Put(std::u16string_view(u"", 1));  // the entry's NUL
  }

  std::uint32_t Finish() {
    if (buffer_ == nullptr || units_ == 0) return 0;
    if (units_ == 1) {
      buffer_[0] = 0;
      return 0;
    }
    // Put stops with units_ - 1 units stored, so the last of them is overwritten here. With 9
    // units, "a=1\0b=22" fills indexes 0 to 7 and its NUL no longer fits; zeroing 7 and 8 leaves
    // "a=1\0b=2" and a result of 7.
    if (cut_) {
      buffer_[units_ - 2] = 0;
      buffer_[units_ - 1] = 0;
      return units_ - 2;
    }
    buffer_[pos_] = 0;
    // An empty list still ends in two NULs; index 1 exists because units_ is at least 2 here.
    if (pos_ == 0) buffer_[1] = 0;
    return pos_;
  }

  bool cut() const { return cut_; }

 private:
  void Put(std::u16string_view s) {
    // pos_ does not move back, so after a cut the remaining Put calls of the same entry store
    // nothing either.
    for (char16_t c : s) {
      // Room is kept for the list's final NUL.
      if (buffer_ == nullptr || units_ < 2 || pos_ >= units_ - 1) {
        cut_ = true;
        return;
      }
      buffer_[pos_++] = c;
    }
  }

  char16_t* buffer_;
  std::uint32_t units_;
  std::uint32_t pos_ = 0;
  bool cut_ = false;
};

std::uint32_t ParseText(std::u16string_view text, std::u16string_view section, char16_t* buffer,
                        std::uint32_t bufferUnits) {
  SectionWriter writer(buffer, bufferUnits);
  bool inSection = false;
  std::size_t start = 0;
  while (start < text.size() && !writer.cut()) {
    std::size_t end = text.find_first_of(u"\r\n", start);
    if (end == std::u16string_view::npos) end = text.size();
    const std::u16string_view line = Trim(text.substr(start, end - start));
    // When the last line has no line break, start becomes size + 1; that ends the loop, and it is
    // why start is checked before text[start] below.
    start = end + 1;
    if (end < text.size() && text[end] == u'\r' && start < text.size() && text[start] == u'\n') {
      ++start;
    }
    if (line.empty()) continue;
    if (line.front() == u'[') {
      if (inSection) break;  // only the first section of that name is read
      std::u16string_view name = line.substr(1);
      const std::size_t close = name.find(u']');
      if (close != std::u16string_view::npos) name = name.substr(0, close);
      inSection = EqualsIgnoreCase(Trim(name), Trim(section));
      continue;
    }
    if (!inSection || line.front() == u';') continue;
    const std::size_t eq = line.find(u'=');
    if (eq == std::u16string_view::npos) {
      writer.Add(line, {}, false);
    } else {
      writer.Add(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)), true);
    }
  }
  return writer.Finish();
}

}  // namespace

std::uint32_t ParseProfileSection(std::string_view fileBytes, std::u16string_view section,
                                  char16_t* buffer, std::uint32_t bufferUnits) {
  // The decoded string is a temporary that lives until this full expression ends, so ParseText may
  // hold views into it.
  return ParseText(DecodeFile(fileBytes), section, buffer, bufferUnits);
}

std::vector<std::u16string> SplitProfileSection(const char16_t* buffer, std::uint32_t units) {
  std::vector<std::u16string> entries;
  if (buffer == nullptr) return entries;
  std::u16string current;
  for (std::uint32_t i = 0; i < units; ++i) {
    if (buffer[i] == 0) {
      if (current.empty()) break;  // the list's final NUL
      entries.push_back(std::move(current));
      // A moved-from string has an unspecified value; the next entry needs an empty one.
      current.clear();
    } else {
      current.push_back(buffer[i]);
    }
  }
  // The count from a cut buffer can leave out the NUL after the last entry; that entry is then
  // still pending here and is kept in its shortened form.
  if (!current.empty()) entries.push_back(std::move(current));
  return entries;
}

std::vector<std::u16string> ReadProfileSection(std::u16string_view section,
                                               std::u16string_view filePath) {
  std::u16string buffer(kProfileSectionBufferUnits, u'\0');
  const std::uint32_t n =
      GetPrivateProfileSection(section, buffer.data(), kProfileSectionBufferUnits, filePath);
  return SplitProfileSection(buffer.data(), n);
}

}  // namespace qm::platform
