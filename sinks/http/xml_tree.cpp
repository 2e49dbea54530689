/*
 * Turns an XmlElement tree into indented XML text, and document bytes back into such a tree.
 * Saving puts out the declaration and recurses through Save, which passes text and attribute
 * values through AppendEscaped. Reading first converts the bytes in AsUtf8, then a
 * recursive-descent parser walks the result with one cursor, at_, that its methods share and only
 * move forward. A failure at any level travels up as false and ends as nullopt, so no partial tree
 * comes out. The parser only views the converted string, which must outlive it.
 */
#include "sinks/http/xml_tree.h"

#include <cstdint>

namespace qm::http_sink {
namespace {

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr std::string_view kIndent = "  ";

// Writes two decimal digits with a leading zero, so 9 becomes "&#09;" and 31 becomes "&#31;". This
// holds only for values below 100; the caller passes values below 0x20.
void AppendCharacterReference(std::string& out, unsigned char c) {
  out += "&#";
  out += static_cast<char>('0' + c / 10);
  out += static_cast<char>('0' + c % 10);
  out += ';';
}

void AppendEscaped(std::string& out, std::string_view text, bool attribute) {
  for (const char ch : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the test for
    // control characters below; the unsigned copy prevents that.
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '&') {
      out += "&amp;";
    } else if (ch == '<') {
      out += "&lt;";
    } else if (ch == '>' && !attribute) {
      out += "&gt;";
    } else if (ch == '"' && attribute) {
      out += "&quot;";
    } else if (c < 0x20 && (attribute || (ch != '\t' && ch != '\n' && ch != '\r'))) {
      // Attributes also get references for tab, line feed and carriage return, because a reader
      // turns the literal characters into spaces there.
      AppendCharacterReference(out, c);
    } else {
      out += ch;
    }
  }
}

// Writes one element and its subtree; depth counts indent steps, 0 for the root. Names go out as
// they stand, so the tree must hold valid ones.
void Save(std::string& out, const XmlElement& element, size_t depth) {
  for (size_t i = 0; i < depth; ++i) out += kIndent;
  out += '<';
  out += element.name;
  for (const auto& [name, value] : element.attributes) {
    out += ' ';
    out += name;
    out += "=\"";
    AppendEscaped(out, value, true);
    out += '"';
  }
  if (element.children.empty()) {
    if (!element.hasText) {
      out += " />\n";
      return;
    }
    // Text shares the line with both tags: a line break or indent here would become part of the
    // text when read back.
    out += '>';
    AppendEscaped(out, element.text, false);
  } else {
    out += ">\n";
    for (const XmlElement& child : element.children) Save(out, child, depth + 1);
    for (size_t i = 0; i < depth; ++i) out += kIndent;
  }
  out += "</";
  out += element.name;
  out += ">\n";
}

// Expects a code point of at most 0x10FFFF. U+20AC takes the three-byte branch: 0xE0|0x2,
// 0x80|0x02 and 0x80|0x2C give E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-16 code units (little- or big-endian) from `at` to UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::string_view bytes, size_t at, bool bigEndian) {
  std::string out;
  auto unit = [&](size_t i) -> uint32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return bigEndian ? (a << 8) | b : (b << 8) | a;
  };
  // Each round needs two bytes, so an odd byte at the end is dropped.
  for (size_t i = at; i + 1 < bytes.size(); i += 2) {
    uint32_t cp = unit(i);
    // A high surrogate with no complete unit after it fails this test and falls to the lone
    // surrogate branch.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < bytes.size()) {
      const uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        // Each half carries ten bits: D83D DCFA gives 0x10000 + (0x3D << 10) + 0xFA = 0x1F4FA.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        // Skips the low half; the loop's own step skips the high one. In the branch below the
        // second unit is not consumed and gets decoded by itself in the next round.
        i += 2;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

bool DeclaresLatin1(std::string_view document) {
  if (document.substr(0, 5) != "<?xml") return false;
  const size_t end = document.find("?>");
  // Only the declaration is searched, so an encoding name in the content has no effect. If "?>" is
  // missing, end is npos and substr takes the whole document.
  std::string declaration(document.substr(0, end));
  for (char& c : declaration) {
    // Lower-cases ASCII letters so that "ISO-8859-1" and "iso-8859-1" both match.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return declaration.find("iso-8859-1") != std::string::npos ||
         declaration.find("latin1") != std::string::npos;
}

// The document as UTF-8 (see the header for what is recognised).
std::string AsUtf8(std::string_view bytes) {
  auto starts = [&](std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; };
  using namespace std::string_view_literals;
  if (starts("\xEF\xBB\xBF")) return std::string(bytes.substr(3));
  if (starts("\xFF\xFE")) return Utf16ToUtf8(bytes, 2, false);
  if (starts("\xFE\xFF")) return Utf16ToUtf8(bytes, 2, true);
  // The sv suffix keeps the NUL bytes in the prefix. Without it the view would end at the first
  // NUL, leaving "<" here and an empty prefix in the next test, which would match nearly
  // everything.
  if (starts("<\0?\0"sv)) return Utf16ToUtf8(bytes, 0, false);
  if (starts("\0<\0?"sv)) return Utf16ToUtf8(bytes, 0, true);
  if (DeclaresLatin1(bytes)) {
    std::string out;
    // In ISO 8859-1 the byte value is the code point, so 0xFC becomes C3 BC.
    for (const char c : bytes) AppendUtf8(out, static_cast<unsigned char>(c));
    return out;
  }
  return std::string(bytes);
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<XmlElement> Document() {
    // Only this first call accepts a document type declaration. After the root one stops SkipMisc,
    // and the end-of-text test then refuses the document.
    if (!SkipMisc(true)) return std::nullopt;
    if (!Peek('<')) return std::nullopt;
    XmlElement root;
    if (!Element(root, 1)) return std::nullopt;
    if (!SkipMisc(false) || at_ != text_.size()) return std::nullopt;
    return root;
  }

 private:
  bool Peek(char c) const { return at_ < text_.size() && text_[at_] == c; }
  // at_ may equal the text's size, where substr gives an empty view; past the size substr would
  // throw, so no method may move at_ beyond the end.
  bool Starts(std::string_view prefix) const { return text_.substr(at_, prefix.size()) == prefix; }
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void SkipSpace() {
    while (at_ < text_.size() && IsSpace(text_[at_])) ++at_;
  }
  // Moves past `end`; false when the text ends first.
  bool SkipPast(std::string_view end) {
    const size_t found = text_.find(end, at_);
    if (found == std::string_view::npos) return false;
    at_ = found + end.size();
    return true;
  }

  // White space, comments and processing instructions (and, before the root, the document type
  // declaration) around the root element.
  bool SkipMisc(bool prolog) {
    for (;;) {
      SkipSpace();
      if (Starts("<?")) {
        if (!SkipPast("?>")) return false;
      } else if (Starts("<!--")) {
        if (!SkipPast("-->")) return false;
      } else if (prolog && Starts("<!DOCTYPE")) {
        if (!SkipDoctype()) return false;
      } else {
        return true;
      }
    }
  }

  bool SkipDoctype() {
    int brackets = 0;
    char quote = 0;
    // Starts after the nine characters of "<!DOCTYPE". A '>' ends the declaration only outside
    // quotes and square brackets, so the one closing "<!ELEMENT tv ANY>" in an internal subset is
    // passed over.
    for (at_ += 9; at_ < text_.size(); ++at_) {
      const char c = text_[at_];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        --brackets;
      } else if (c == '>' && brackets <= 0) {
        ++at_;
        return true;
      }
    }
    return false;
  }

  static bool IsNameChar(char c) {
    // Lists the delimiters a name stops at, so bytes of multi-byte UTF-8 characters count as name
    // characters. Name returns an empty string when it starts on a delimiter, which Element treats
    // as malformed.
    return !IsSpace(c) && c != '<' && c != '>' && c != '/' && c != '=' && c != '"' && c != '\'' &&
           c != '&' && c != '?' && c != '!';
  }
  std::string Name() {
    const size_t start = at_;
    while (at_ < text_.size() && IsNameChar(text_[at_])) ++at_;
    return std::string(text_.substr(start, at_ - start));
  }

  // A reference at `at_` (which is '&') appended to `out`; an unknown one is kept as written.
  void Reference(std::string& out) {
    const size_t end = text_.find(';', at_);
    // With no ';' within 12 bytes of the '&', only the '&' is copied. The caller then reads what
    // follows as ordinary characters, so the input comes through unchanged.
    if (end == std::string_view::npos || end - at_ > 12) {
      out += text_[at_++];
      return;
    }
    const std::string_view name = text_.substr(at_ + 1, end - at_ - 1);
    static constexpr std::pair<std::string_view, char> kPredefined[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [entity, c] : kPredefined) {
      if (name == entity) {
        out += c;
        at_ = end + 1;
        return;
      }
    }
    if (name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x';
      uint32_t cp = 0;
      // Needs a digit after the prefix, so "&#x;" is not a number.
      bool valid = name.size() > (hex ? 2u : 1u);
      for (size_t i = hex ? 2 : 1; i < name.size() && valid; ++i) {
        const char c = name[i];
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        // Testing cp before the multiplication keeps it within 32 bits: 0x10FFFF * 16 + 15 still
        // fits. The last digit can still push it over the limit, hence the second test after the
        // loop.
        valid = digit >= 0 && cp <= 0x10FFFF;
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
      }
      if (valid && cp <= 0x10FFFF) {
        AppendUtf8(out, cp);
        at_ = end + 1;
        return;
      }
    }
    out += text_[at_++];
  }

  bool AttributeValue(std::string& out) {
    if (!Peek('"') && !Peek('\'')) return false;
    const char quote = text_[at_++];
    while (at_ < text_.size() && text_[at_] != quote) {
      const char c = text_[at_];
      if (c == '<') return false;
      if (c == '&') {
        // Resolved characters bypass the white space rule below: "&#10;" stays a line feed while a
        // literal one becomes a space. Saved attribute values rely on this to read back unchanged.
        Reference(out);
      } else if (c == '\r' && at_ + 1 < text_.size() && text_[at_ + 1] == '\n') {
        out += ' ';
        at_ += 2;
      } else {
        out += IsSpace(c) ? ' ' : c;
        ++at_;
      }
    }
    if (at_ >= text_.size()) return false;
    ++at_;
    return true;
  }

  // Character data up to the next '<', references resolved, line ends as "\n".
  std::string CharacterData() {
    std::string out;
    while (at_ < text_.size() && text_[at_] != '<') {
      const char c = text_[at_];
      if (c == '&') {
        Reference(out);
      } else if (c == '\r') {
        out += '\n';
        at_ += at_ + 1 < text_.size() && text_[at_ + 1] == '\n' ? 2 : 1;
      } else {
        out += c;
        ++at_;
      }
    }
    return out;
  }

  // A run of white space alone leaves hasText false, so indentation before a child does not block
  // later text. The kept run retains its outer spaces.
  static void KeepText(XmlElement& element, std::string text) {
    if (element.hasText) return;
    for (const char c : text) {
      if (!IsSpace(c)) {
        element.text = std::move(text);
        element.hasText = true;
        return;
      }
    }
  }

  // Expects at_ on '<' and leaves it just after the element. On false both at_ and element are
  // left half done and must be discarded.
  bool Element(XmlElement& element, size_t depth) {
    if (depth > kMaxXmlDepth) return false;
    ++at_;  // '<'
    element.name = Name();
    if (element.name.empty()) return false;
    for (;;) {
      SkipSpace();
      if (Starts("/>")) {
        at_ += 2;
        return true;
      }
      if (Peek('>')) {
        ++at_;
        break;
      }
      std::string name = Name();
      if (name.empty()) return false;
      SkipSpace();
      if (!Peek('=')) return false;
      ++at_;
      SkipSpace();
      std::string value;
      if (!AttributeValue(value)) return false;
      element.attributes.emplace_back(std::move(name), std::move(value));
    }
    for (;;) {
      if (at_ >= text_.size()) return false;
      // The longer markers are tested before the bare '<', which would otherwise take them for a
      // child element.
      if (Starts("</")) {
        at_ += 2;
        if (Name() != element.name) return false;
        SkipSpace();
        if (!Peek('>')) return false;
        ++at_;
        return true;
      }
      if (Starts("<!--")) {
        if (!SkipPast("-->")) return false;
      } else if (Starts("<![CDATA[")) {
        const size_t start = at_ + 9;
        if (!SkipPast("]]>")) return false;
        if (!element.hasText) {
          // at_ is already past "]]>", hence the 3 taken off. The section is kept verbatim and,
          // unlike character data, even when empty or blank.
          element.text = std::string(text_.substr(start, at_ - 3 - start));
          element.hasText = true;
        }
      } else if (Starts("<?")) {
        if (!SkipPast("?>")) return false;
      } else if (Peek('<')) {
        XmlElement child;
        if (!Element(child, depth + 1)) return false;
        element.children.push_back(std::move(child));
      } else {
        // The current character is not '<', so CharacterData consumes at least one and the loop
        // advances. A comment or child ends the run, and later runs are ignored once text is kept.
        KeepText(element, CharacterData());
      }
    }
  }

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

// The reference points into the children vector; the next AddChild on the same parent may move the
// elements and invalidate it.
XmlElement& XmlElement::AddChild(std::string childName) {
  children.emplace_back(std::move(childName));
  return children.back();
}

// Returns this element rather than the attribute, so calls can be chained. A repeated name is
// appended, and Attribute finds the first.
XmlElement& XmlElement::AddAttribute(std::string attributeName, std::string value) {
  attributes.emplace_back(std::move(attributeName), std::move(value));
  return *this;
}

XmlElement& XmlElement::SetText(std::string value) {
  text = std::move(value);
  hasText = true;
  return *this;
}

const std::string* XmlElement::Attribute(std::string_view attributeName) const {
  for (const auto& [name, value] : attributes) {
    if (name == attributeName) return &value;
  }
  return nullptr;
}

const XmlElement* XmlElement::Child(std::string_view childName) const {
  for (const XmlElement& child : children) {
    if (child.name == childName) return &child;
  }
  return nullptr;
}

std::string SaveXml(const XmlElement& root) {
  std::string out(kDeclaration);
  Save(out, root, 0);
  return out;
}

std::optional<XmlElement> ParseXml(std::string_view document) {
  const std::string text = AsUtf8(document);
  return Parser(text).Document();
}

}  // namespace qm::http_sink
