/*
 * Turns the bytes of a registry export into a tree of keys and values under one root, together
 * with a list of the lines it could not use. ParseRegistryFile decodes the bytes to UTF-16, splits
 * them into lines and lets Parser walk them once; a [key] line picks the key that the value lines
 * after it fill. Later lines act on the result of earlier ones: they add, replace or delete. A bad
 * line is recorded and skipped, and parsing goes on. Names are stored under their FoldRegistryName
 * form and lookups fold the same way, which makes them case-insensitive.
 */
#include "platform/registry/registry_file.h"

#include <string_view>
#include <utility>

#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace qm::platform {

namespace {

constexpr std::u16string_view kHeaderVersion5 = u"Windows Registry Editor Version 5.00";
constexpr std::u16string_view kHeaderVersion4 = u"REGEDIT4";
constexpr std::u16string_view kLocalMachine = u"HKEY_LOCAL_MACHINE";
// Roots that a full export may hold besides ours; their keys are dropped without complaint.
constexpr std::u16string_view kOtherRoots[] = {
    u"HKEY_CLASSES_ROOT",   u"HKEY_CURRENT_USER",     u"HKEY_USERS",
    u"HKEY_CURRENT_CONFIG", u"HKEY_PERFORMANCE_DATA", u"HKEY_DYN_DATA"};

constexpr uint8_t kUtf16LeBom[] = {0xFF, 0xFE};
constexpr uint8_t kUtf8Bom[] = {0xEF, 0xBB, 0xBF};
constexpr char16_t kByteOrderMark = 0xFEFF;

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view TrimLeft(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}
std::u16string_view TrimRight(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}
std::u16string_view Trim(std::u16string_view s) { return TrimRight(TrimLeft(s)); }

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// 1 to 8 hex digits, nothing else.
bool ParseHex32(std::u16string_view s, uint32_t* out) {
  // Eight digits are 32 bits, so the shifts below lose nothing. *out is written only on success.
  if (s.empty() || s.size() > 8) return false;
  uint32_t v = 0;
  for (char16_t c : s) {
    const int d = HexDigit(c);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

bool StartsWithIgnoreCase(std::u16string_view s, std::u16string_view prefix) {
  return s.size() >= prefix.size() && EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

std::u16string Decode(std::span<const uint8_t> bytes) {
  std::u16string text;
  if (bytes.size() >= 2 && bytes[0] == kUtf16LeBom[0] && bytes[1] == kUtf16LeBom[1]) {
    text.reserve(bytes.size() / 2);
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
      text.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    return text;
  }
  std::string_view utf8(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (utf8.size() >= 3 && static_cast<uint8_t>(utf8[0]) == kUtf8Bom[0] &&
      static_cast<uint8_t>(utf8[1]) == kUtf8Bom[1] &&
      static_cast<uint8_t>(utf8[2]) == kUtf8Bom[2]) {
    utf8.remove_prefix(3);
  }
  return Utf8ToUtf16(utf8);
}

// Empty lines are kept so that index plus one is the line number used in messages. The views point
// into text, which must outlive them.
std::vector<std::u16string_view> SplitLines(std::u16string_view text) {
  std::vector<std::u16string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\n' || text[i] == u'\r') {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

void AppendUtf16Le(std::vector<uint8_t>& out, std::u16string_view s) {
  for (char16_t c : s) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
}

class Parser {
 public:
  Parser(ParsedRegistryFile& out, std::vector<std::u16string_view> lines)
      : out_(out), lines_(std::move(lines)) {}

  void Run() {
    bool headerSeen = false;
    for (index_ = 0; index_ < lines_.size(); ++index_) {
      // Taken before the line is handled, because HexBytes moves index_ on over continuation
      // lines; a problem is then reported at the line where the value starts.
      const std::size_t lineNumber = index_ + 1;
      std::u16string_view line = Trim(lines_[index_]);
      // Decode has already removed a mark at the byte level; this catches one that is still there,
      // such as the second of two.
      if (index_ == 0 && !line.empty() && line.front() == kByteOrderMark) {
        line = Trim(line.substr(1));
      }
      if (line.empty()) continue;
      if (!headerSeen) {
        headerSeen = true;
        if (EqualsIgnoreCase(line, kHeaderVersion5) || EqualsIgnoreCase(line, kHeaderVersion4)) {
          continue;
        }
        // A wrong first line is reported but not skipped: a file that opens directly with a [key]
        // line still has that key read.
        Problem(lineNumber,
                "the file does not begin with \"Windows Registry Editor Version 5.00\"");
      }
      if (line.front() == u';') continue;
      if (line.front() == u'[') {
        KeyLine(line, lineNumber);
      } else if (line.front() == u'"' || line.front() == u'@') {
        ValueLine(line, lineNumber);
      } else {
        Problem(lineNumber, "expected a [key] line, a \"name\"=value line or a ; comment");
      }
    }
  }

 private:
  // The list stops growing at kMaxRecordedProblems while problemCount goes on, so a badly broken
  // file costs bounded memory and the total stays exact.
  void Problem(std::size_t line, std::string reason) {
    if (out_.problems.size() < ParsedRegistryFile::kMaxRecordedProblems) {
      out_.problems.push_back({line, std::move(reason)});
    }
    ++out_.problemCount;
  }

  void KeyLine(std::u16string_view line, std::size_t lineNumber) {
    // Whatever happens below, values that follow belong to this line, not to an earlier key.
    inSection_ = true;
    current_ = nullptr;
    // The last ']' closes the line, so a key name may contain one: "[HKEY_LOCAL_MACHINE\A]B]"
    // names the key "A]B".
    const std::size_t close = line.rfind(u']');
    if (close == std::u16string_view::npos || close + 1 != line.size()) {
      Problem(lineNumber, "a key line must end with ']'");
      return;
    }
    std::u16string_view path = line.substr(1, close - 1);
    bool remove = false;
    if (!path.empty() && path.front() == u'-') {
      remove = true;
      path.remove_prefix(1);
    }
    std::vector<std::u16string_view> parts;
    std::size_t start = 0;
    while (true) {
      const std::size_t sep = path.find(u'\\', start);
      parts.push_back(path.substr(start, sep == std::u16string_view::npos ? sep : sep - start));
      if (sep == std::u16string_view::npos) break;
      start = sep + 1;
      // The root's name is one of the parts, hence the + 1. Leaving as soon as the limit is passed
      // keeps the vector small for a line with a very long path.
      if (parts.size() > kRegistryMaxKeyDepth + 1) break;
    }
    if (parts.size() > kRegistryMaxKeyDepth + 1) {
      Problem(lineNumber, "the key path is deeper than 512 levels");
      return;
    }
    for (std::u16string_view p : parts) {
      if (p.empty()) {
        Problem(lineNumber, "the key path has an empty name (a doubled or trailing backslash)");
        return;
      }
    }
    if (!EqualsIgnoreCase(parts.front(), kLocalMachine)) {
      for (std::u16string_view other : kOtherRoots) {
        if (EqualsIgnoreCase(parts.front(), other)) return;  // another root: dropped
      }
      Problem(lineNumber, "the key path does not start with HKEY_LOCAL_MACHINE");
      return;
    }
    RegistryKey* key = &out_.root;
    if (remove) {
      // "[-HKEY_LOCAL_MACHINE]" only empties the root, which is a member of the result and cannot
      // itself be removed.
      if (parts.size() == 1) {
        key->subkeys.clear();
        key->values.clear();
        return;
      }
      // Walks to the parent without creating anything; if a level is missing there is nothing to
      // delete. Erasing the entry frees the whole subtree, and current_, reset above, cannot be
      // left pointing into it.
      for (std::size_t i = 1; i + 1 < parts.size() && key != nullptr; ++i) {
        auto it = key->subkeys.find(FoldRegistryName(parts[i]));
        key = it == key->subkeys.end() ? nullptr : it->second.get();
      }
      if (key != nullptr) key->subkeys.erase(FoldRegistryName(parts.back()));
      return;
    }
    for (std::size_t i = 1; i < parts.size(); ++i) {
      auto [it, inserted] = key->subkeys.try_emplace(FoldRegistryName(parts[i]));
      // A key that already exists is reused with its first spelling, so repeated [key] lines add
      // to the same key.
      if (inserted) {
        it->second = std::make_unique<RegistryKey>();
        it->second->name = std::u16string(parts[i]);
      }
      key = it->second.get();
    }
    current_ = key;
  }

  // Reads a quoted string at the start of `rest`; on success `rest` is what follows the quote.
  bool Quoted(std::u16string_view& rest, std::u16string& text, std::size_t lineNumber) {
    // Index 0 is the opening quote, which the caller has already seen.
    for (std::size_t i = 1; i < rest.size(); ++i) {
      const char16_t c = rest[i];
      if (c == u'"') {
        rest.remove_prefix(i + 1);
        return true;
      }
      if (c == u'\\') {
        if (i + 1 < rest.size() && (rest[i + 1] == u'\\' || rest[i + 1] == u'"')) {
          // Stepping over the escaped character keeps an escaped quote from ending the string:
          // "a\"b" yields a"b.
          text.push_back(rest[++i]);
          continue;
        }
        Problem(lineNumber,
                "a backslash in a string must be written \\\\ (only \\\\ and \\\" are escapes)");
        return false;
      }
      text.push_back(c);
    }
    Problem(lineNumber, "a string has no closing quote");
    return false;
  }

  // A hex byte list, joined with its continuation lines (a trailing backslash).
  bool HexBytes(std::u16string_view rest, std::vector<uint8_t>& data, std::size_t lineNumber) {
    std::u16string joined;
    std::u16string_view part = Trim(rest);
    // "01,02,\" followed by "  03" is joined to "01,02,03". Advancing index_ consumes the
    // continuation lines, so Run does not take them for lines of their own.
    while (!part.empty() && part.back() == u'\\') {
      joined.append(part.substr(0, part.size() - 1));
      if (index_ + 1 >= lines_.size()) {
        part = {};
        break;
      }
      part = Trim(lines_[++index_]);
    }
    joined.append(part);
    std::u16string_view list = Trim(joined);
    if (list.empty()) return true;
    while (true) {
      const std::size_t comma = list.find(u',');
      // On the last token comma is npos and substr takes the rest. After a trailing comma the next
      // token is empty, which ParseHex32 refuses, so "01," is reported as a problem.
      const std::u16string_view token = Trim(list.substr(0, comma));
      uint32_t byte = 0;
      if (token.size() > 2 || !ParseHex32(token, &byte)) {
        Problem(lineNumber, "hex data must be a comma-separated list of two-digit hex bytes");
        return false;
      }
      data.push_back(static_cast<uint8_t>(byte));
      if (comma == std::u16string_view::npos) return true;
      list.remove_prefix(comma + 1);
    }
  }

  void ValueLine(std::u16string_view line, std::size_t lineNumber) {
    std::u16string name;
    std::u16string_view rest = line;
    if (rest.front() == u'@') {
      rest.remove_prefix(1);
    } else if (!Quoted(rest, name, lineNumber)) {
      return;
    }
    rest = TrimLeft(rest);
    if (rest.empty() || rest.front() != u'=') {
      Problem(lineNumber, "expected '=' after the value name");
      return;
    }
    rest = TrimLeft(rest.substr(1));

    RegistryValue value;
    value.name = name;
    bool remove = false;
    if (!rest.empty() && rest.front() == u'"') {
      std::u16string text;
      if (!Quoted(rest, text, lineNumber)) return;
      if (!Trim(rest).empty()) {
        Problem(lineNumber, "unexpected text after the closing quote");
        return;
      }
      value.type = kRegSz;
      AppendUtf16Le(value.data, text);
      // The terminating NUL is part of the stored data: "ab" becomes the six bytes 61 00 62 00 00
      // 00.
      AppendUtf16Le(value.data, std::u16string_view(u"\0", 1));
    } else if (Trim(rest) == u"-") {
      remove = true;
    } else if (StartsWithIgnoreCase(rest, u"dword:")) {
      uint32_t number = 0;
      if (!ParseHex32(Trim(rest.substr(6)), &number)) {
        Problem(lineNumber, "dword: must be followed by 1 to 8 hex digits");
        return;
      }
      value.type = kRegDword;
      // Low byte first: dword:00000102 is stored as 02 01 00 00.
      for (int shift = 0; shift < 32; shift += 8) {
        value.data.push_back(static_cast<uint8_t>(number >> shift));
      }
    } else if (StartsWithIgnoreCase(rest, u"hex:")) {
      value.type = kRegBinary;
      if (!HexBytes(rest.substr(4), value.data, lineNumber)) return;
    } else if (StartsWithIgnoreCase(rest, u"hex(")) {
      const std::size_t close = rest.find(u')');
      // For "hex(7):" close is 5 and substr(4, 1) gives "7". The number is hexadecimal, so hex(b)
      // is type 11.
      if (close == std::u16string_view::npos || close + 1 >= rest.size() ||
          rest[close + 1] != u':' || !ParseHex32(rest.substr(4, close - 4), &value.type)) {
        Problem(lineNumber, "hex(N): needs a hex type number N");
        return;
      }
      if (!HexBytes(rest.substr(close + 2), value.data, lineNumber)) return;
    } else {
      Problem(lineNumber, "a value must be \"text\", dword:, hex:, hex(N): or -");
      return;
    }

    // Checked only after the value has been parsed, so that continuation lines are consumed and
    // syntax problems reported even when the key itself is dropped.
    if (current_ == nullptr) {
      if (!inSection_) Problem(lineNumber, "a value line before any [key] line");
      return;
    }
    std::u16string folded = FoldRegistryName(name);
    if (remove) {
      current_->values.erase(folded);
      return;
    }
    auto [it, inserted] = current_->values.try_emplace(std::move(folded));
    // Must run before the assignment below, which overwrites the stored name; type and data come
    // from the later line.
    if (!inserted) value.name = std::move(it->second.name);  // the first spelling stays
    it->second = std::move(value);
  }

  ParsedRegistryFile& out_;
  std::vector<std::u16string_view> lines_;
  std::size_t index_ = 0;
  // Null before the first key line and after one that was malformed, deleted a key or named
  // another root.
  RegistryKey* current_ = nullptr;
  // Tells those cases apart: a value with no key line before it is reported, one under an unusable
  // key line is dropped quietly.
  bool inSection_ = false;
};

}  // namespace

// Covers ASCII and the Latin-1 letters whose capital lies 0x20 lower: U+00E9 becomes U+00C9.
// U+00F7 is the division sign and U+00FF has its capital elsewhere, so both stay as they are.
// Stored and looked-up names must pass through this same function, or entries are not found.
std::u16string FoldRegistryName(std::u16string_view name) {
  std::u16string folded(name);
  for (char16_t& c : folded) {
    if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) c -= 0x20;
  }
  return folded;
}

const RegistryKey* RegistryKey::FindSubkey(std::u16string_view name) const {
  auto it = subkeys.find(FoldRegistryName(name));
  return it == subkeys.end() ? nullptr : it->second.get();
}

const RegistryValue* RegistryKey::FindValue(std::u16string_view name) const {
  auto it = values.find(FoldRegistryName(name));
  return it == values.end() ? nullptr : &it->second;
}

ParsedRegistryFile ParseRegistryFile(std::span<const uint8_t> bytes) {
  ParsedRegistryFile out;
  // Parser works on views into this string, so it must stay alive until Run returns.
  const std::u16string text = Decode(bytes);
  Parser(out, SplitLines(text)).Run();
  return out;
}

}  // namespace qm::platform
