// wvnsprintfW-style formatting over char16_t (see format.h).
//
// Choices where Windows leaves the behaviour undefined or where we must stay safe:
// - Without the I64 prefix a value is formatted as the 32-bit int Windows would read
//   (%u of -1 gives 4294967295, %x of -1 gives ffffffff), as long as it fits 32 bits; a wider
//   value is formatted in full rather than silently cut.
// - A missing argument renders "(null)" for %s and as 0 for numeric conversions.
// - A floating-point argument renders nothing, whatever the conversion.
// - An unknown conversion character is written as it stands and consumes no argument.
// - Width and precision are capped at kMaxFieldWidth so that a hostile format cannot make
//   FormatToString allocate without bound.
#include "platform/text/format.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/text/text.h"

namespace qm::platform {
namespace {

// Caps each width and precision at 65536; the negative limit for a '*' width is the same size.
constexpr int kMaxFieldWidth = 1 << 16;
constexpr std::u16string_view kNullText = u"(null)";

// Receives output units; either a bounded buffer or an unbounded string.
class Output {
 public:
  // A bounded target keeps one unit of cap for the terminator, so cap 5 holds at most 4 units of
  // text. With a string target, text_ is set and the limits are not consulted.
  Output(char16_t* buffer, std::size_t cap) : buffer_(buffer), cap_(cap) {}
  explicit Output(std::u16string* text) : text_(text) {}

  void Put(char16_t c) {
    if (text_ != nullptr) {
      text_->push_back(c);
      return;
    }
    // Testing cap_ for 0 first keeps cap_ - 1 from wrapping to a huge value. cut_ is set only when
    // a unit is refused, so text that exactly fills the room does not count as cut.
    if (cap_ == 0 || pos_ >= cap_ - 1) {
      cut_ = true;
      return;
    }
    buffer_[pos_++] = c;
  }
  void Put(std::u16string_view s) {
    if (text_ != nullptr) {
      text_->append(s);
      return;
    }
    // The part that fits is still copied, so a cut result holds the longest possible prefix:
    // "hello" into cap 5 leaves "hell" and sets cut_.
    const std::size_t room = (cap_ == 0 || pos_ >= cap_ - 1) ? 0 : cap_ - 1 - pos_;
    const std::size_t n = s.size() < room ? s.size() : room;
    std::copy_n(s.data(), n, buffer_ + pos_);
    pos_ += n;
    if (n < s.size()) cut_ = true;
  }
  void Repeat(char16_t c, int n) {
    // Stopping at Full() avoids running through up to 65536 refused units once the buffer is cut.
    for (int i = 0; i < n && !Full(); ++i) Put(c);
  }
  bool Full() const { return text_ == nullptr && cut_; }
  bool cut() const { return cut_; }
  std::size_t pos() const { return pos_; }
  void Terminate() {
    if (buffer_ != nullptr && cap_ > 0) buffer_[pos_] = 0;
  }

 private:
  char16_t* buffer_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t pos_ = 0;
  bool cut_ = false;
  std::u16string* text_ = nullptr;
};

struct Spec {
  bool left = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  bool alt = false;
  int width = 0;
  // -1 means that no precision was given, which differs from 0: zero prints no text for %s and no
  // digits for the value 0.
  int precision = -1;
  bool wide64 = false;
};

// Writes `body` padded to the field width (text conversions: no zero padding).
void PutField(Output& out, const Spec& spec, std::u16string_view body) {
  // Precision cuts the text before the padding is worked out, so %-5.2s of "abc" gives "ab" and
  // three spaces.
  if (spec.precision >= 0 && body.size() > static_cast<std::size_t>(spec.precision)) {
    body = body.substr(0, static_cast<std::size_t>(spec.precision));
  }
  const int pad =
      spec.width > static_cast<int>(body.size()) ? spec.width - static_cast<int>(body.size()) : 0;
  if (!spec.left) out.Repeat(u' ', pad);
  out.Put(body);
  if (spec.left) out.Repeat(u' ', pad);
}

// Writes an integer given as sign and magnitude.
void PutNumber(Output& out, const Spec& spec, bool negative, std::uint64_t magnitude, int base,
               bool upper, bool isSigned) {
  // The longest case is a 64-bit value in decimal, 20 digits. They are stored lowest first and
  // reversed just before output; the value 0 stores none and gets its "0" from the zeros count
  // below.
  char16_t digits[24];
  int n = 0;
  const char16_t* set = upper ? u"0123456789ABCDEF" : u"0123456789abcdef";
  for (std::uint64_t v = magnitude; v != 0; v /= static_cast<unsigned>(base)) {
    digits[n++] = set[v % static_cast<unsigned>(base)];
  }
  // Precision 0 with value 0 prints no digits, as in C; otherwise at least one.
  int precision = spec.precision < 0 ? 1 : spec.precision;
  const int zeros = precision > n ? precision - n : 0;

  std::u16string_view prefix;
  if (isSigned && negative) {
    prefix = u"-";
  } else if (isSigned && spec.plus) {
    prefix = u"+";
  } else if (isSigned && spec.space) {
    prefix = u" ";
  } else if (spec.alt && base == 16 && magnitude != 0) {
    prefix = upper ? u"0X" : u"0x";
  }
  const int length = static_cast<int>(prefix.size()) + zeros + n;
  const int pad = spec.width > length ? spec.width - length : 0;
  // A precision or left alignment switches the 0 flag off, so %05.3d of 7 gives two spaces and
  // "007".
  const bool zeroPad = spec.zero && !spec.left && spec.precision < 0;

  if (!spec.left && !zeroPad) out.Repeat(u' ', pad);
  out.Put(prefix);
  // Zero padding goes between prefix and digits, while space padding goes in front of the prefix:
  // %+05d of 42 gives "+0042", %+5d gives two spaces and "+42".
  if (zeroPad) out.Repeat(u'0', pad);
  out.Repeat(u'0', zeros);
  std::reverse(digits, digits + n);
  out.Put(std::u16string_view(digits, static_cast<std::size_t>(n)));
  if (spec.left) out.Repeat(u' ', pad);
}

// Text of a non-numeric argument (or of any argument for %s).
void PutArgumentText(Output& out, const Spec& spec, const FormatArg* arg) {
  if (arg == nullptr) {
    PutField(out, spec, kNullText);
    return;
  }
  switch (arg->kind()) {
    case FormatArg::Kind::kWide:
      PutField(out, spec, arg->is_null() ? kNullText : arg->wide());
      return;
    case FormatArg::Kind::kNarrow:
      if (arg->is_null()) {
        PutField(out, spec, kNullText);
      } else {
        PutField(out, spec, Utf8ToUtf16(arg->narrow()));
      }
      return;
    case FormatArg::Kind::kPointer: {
      if (arg->is_null() || arg->AsUnsigned() == 0) {
        PutField(out, spec, kNullText);
        return;
      }
      // Only width and alignment carry over, so a pointer under %s is upper-case hex without
      // leading zeros, unlike under %p.
      Spec hex;
      hex.width = spec.width;
      hex.left = spec.left;
      PutNumber(out, hex, false, arg->AsUnsigned(), 16, true, false);
      return;
    }
    case FormatArg::Kind::kSigned: {
      Spec dec = spec;
      // A precision meant to shorten text must not act as a minimum digit count here: %.8s of the
      // number 42 prints "42", not "00000042".
      dec.precision = -1;
      const std::int64_t v = arg->AsSigned();
      PutNumber(out, dec, v < 0,
                v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v), 10,
                false, true);
      return;
    }
    case FormatArg::Kind::kUnsigned: {
      Spec dec = spec;
      dec.precision = -1;
      PutNumber(out, dec, false, arg->AsUnsigned(), 10, false, false);
      return;
    }
    case FormatArg::Kind::kFloat:
      return;
  }
}

// %d %i %u %x %X with the 32-bit reading where the value fits.
void PutInteger(Output& out, const Spec& spec, const FormatArg* arg, char16_t conv) {
  // With no argument these defaults stay in place and the conversion prints 0.
  std::int64_t s = 0;
  std::uint64_t u = 0;
  bool isSignedArg = true;
  if (arg != nullptr) {
    switch (arg->kind()) {
      case FormatArg::Kind::kSigned:
        s = arg->AsSigned();
        break;
      case FormatArg::Kind::kUnsigned:
      case FormatArg::Kind::kPointer:
        u = arg->AsUnsigned();
        isSignedArg = false;
        break;
      case FormatArg::Kind::kFloat:
        return;
      case FormatArg::Kind::kWide:
      case FormatArg::Kind::kNarrow:
        // A text argument under a numeric conversion is printed as text instead of being read as a
        // number.
        PutArgumentText(out, spec, arg);
        return;
    }
  }
  const bool wantSigned = conv == u'd' || conv == u'i';
  const int base = (conv == u'x' || conv == u'X') ? 16 : 10;
  const bool upper = conv == u'X';

  if (!spec.wide64) {
    // The value as the 32-bit int that Windows reads, when it fits in 32 bits either way.
    const bool fits =
        isSignedArg ? (s >= std::numeric_limits<std::int32_t>::min() &&
                       s <= static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
                    : u <= std::numeric_limits<std::uint32_t>::max();
    if (fits) {
      // Keeping the low 32 bits lets the conversion, not the argument's type, decide the sign:
      // 4294967295 under %d becomes -1, and -1 under %u becomes 4294967295.
      const std::uint32_t bits =
          isSignedArg ? static_cast<std::uint32_t>(s) : static_cast<std::uint32_t>(u);
      if (wantSigned) {
        const auto v = static_cast<std::int32_t>(bits);
        PutNumber(out, spec, v < 0,
                  v < 0 ? 0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(v))
                        : static_cast<std::uint64_t>(v),
                  base, upper, true);
      } else {
        PutNumber(out, spec, false, bits, base, upper, false);
      }
      return;
    }
  }
  if (wantSigned) {
    if (isSignedArg) {
      PutNumber(out, spec, s < 0,
                s < 0 ? 0 - static_cast<std::uint64_t>(s) : static_cast<std::uint64_t>(s), base,
                upper, true);
    } else if (spec.wide64) {
      // With I64 the 64 bits are read again as signed, so the largest unsigned value prints as -1
      // under %I64d.
      const auto v = static_cast<std::int64_t>(u);
      PutNumber(out, spec, v < 0,
                v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v), base,
                upper, true);
    } else {
      PutNumber(out, spec, false, u, base, upper, true);  // too wide for int: shown in full
    }
  } else {
    PutNumber(out, spec, false, isSignedArg ? static_cast<std::uint64_t>(s) : u, base, upper,
              false);
  }
}

// Reads a decimal field (width or precision), capped.
int ReadNumber(const char16_t*& p) {
  int v = 0;
  while (*p >= u'0' && *p <= u'9') {
    // Growth stops once v reaches the cap, so v stays below 655360 and cannot overflow, while the
    // remaining digits are still skipped. "99999999" stops growing at 99999 and returns 65536.
    if (v < kMaxFieldWidth) v = v * 10 + (*p - u'0');
    ++p;
  }
  return v < kMaxFieldWidth ? v : kMaxFieldWidth;
}

// Value for a '*' field. Clamping on both sides lets the caller negate a negative width without
// overflow; a missing or non-integer argument counts as 0.
int StarValue(const FormatArg* arg) {
  if (arg == nullptr) return 0;
  if (arg->kind() == FormatArg::Kind::kSigned) {
    const std::int64_t v = arg->AsSigned();
    if (v > kMaxFieldWidth) return kMaxFieldWidth;
    if (v < -kMaxFieldWidth) return -kMaxFieldWidth;
    return static_cast<int>(v);
  }
  if (arg->kind() == FormatArg::Kind::kUnsigned) {
    const std::uint64_t v = arg->AsUnsigned();
    return v > static_cast<std::uint64_t>(kMaxFieldWidth) ? kMaxFieldWidth : static_cast<int>(v);
  }
  return 0;
}

// Walks the format once, copying plain runs and parsing each conversion in the order flags, width,
// precision, size prefix, character. Arguments are taken strictly left to right, so %*.*d uses
// three: width, precision, then value.
void Run(Output& out, const char16_t* format, std::span<const FormatArg> args) {
  if (format == nullptr) return;
  std::size_t next = 0;
  // Past the end it returns null without moving on, and each conversion decides what a missing
  // argument prints.
  auto take = [&]() -> const FormatArg* { return next < args.size() ? &args[next++] : nullptr; };

  const char16_t* p = format;
  while (*p != 0 && !out.Full()) {
    if (*p != u'%') {
      const char16_t* run = p;
      while (*p != 0 && *p != u'%') ++p;
      out.Put(std::u16string_view(run, static_cast<std::size_t>(p - run)));
      continue;
    }
    ++p;
    // A lone % at the end of the format prints nothing, and stopping here keeps p from passing the
    // terminator.
    if (*p == 0) break;
    if (*p == u'%') {
      out.Put(u'%');
      ++p;
      continue;
    }
    Spec spec;
    for (;; ++p) {
      if (*p == u'-') {
        spec.left = true;
      } else if (*p == u'0') {
        spec.zero = true;
      } else if (*p == u'+') {
        spec.plus = true;
      } else if (*p == u' ') {
        spec.space = true;
      } else if (*p == u'#') {
        spec.alt = true;
      } else {
        break;
      }
    }
    if (*p == u'*') {
      ++p;
      int w = StarValue(take());
      if (w < 0) {
        // A negative '*' width means left alignment, as in C: -6 acts like the flag '-' with width
        // 6.
        spec.left = true;
        w = -w;
      }
      spec.width = w;
    } else {
      spec.width = ReadNumber(p);
    }
    if (*p == u'.') {
      ++p;
      if (*p == u'*') {
        ++p;
        const int prec = StarValue(take());
        // A negative '*' precision counts as none given, whereas a dot without digits gives
        // precision 0 through ReadNumber.
        spec.precision = prec < 0 ? -1 : prec;
      } else {
        spec.precision = ReadNumber(p);
      }
    }
    // Size prefixes: I64 selects 64-bit values, I32 32-bit; l, ll, h, hh, w are accepted.
    for (;;) {
      // The tests run left to right and stop at the first mismatch, so a format ending in "I" or
      // "I6" is not read past its terminator.
      if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
        spec.wide64 = true;
        p += 3;
      } else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') {
        p += 3;
      } else if (*p == u'l' || *p == u'h' || *p == u'w') {
        ++p;
      } else {
        break;
      }
    }
    const char16_t conv = *p;
    if (conv == 0) break;
    ++p;
    switch (conv) {
      case u'd':
      case u'i':
      case u'u':
      case u'x':
      case u'X':
        PutInteger(out, spec, take(), conv);
        break;
      case u'c':
      case u'C': {
        const FormatArg* arg = take();
        if (arg != nullptr && (arg->kind() == FormatArg::Kind::kSigned ||
                               arg->kind() == FormatArg::Kind::kUnsigned)) {
          const char16_t c = static_cast<char16_t>(arg->AsUnsigned() & 0xFFFF);
          Spec text = spec;
          // Without this reset, %.0c would cut away the character itself.
          text.precision = -1;
          PutField(out, text, std::u16string_view(&c, 1));
        } else if (arg != nullptr) {
          PutArgumentText(out, spec, arg);
        }
        break;
      }
      case u's':
      case u'S':
        PutArgumentText(out, spec, take());
        break;
      case u'p': {
        const FormatArg* arg = take();
        if (arg != nullptr &&
            (arg->kind() == FormatArg::Kind::kWide || arg->kind() == FormatArg::Kind::kNarrow)) {
          PutArgumentText(out, spec, arg);
          break;
        }
        Spec hex;
        hex.left = spec.left;
        hex.width = spec.width;
        // Two hex digits per byte give a fixed length, 16 digits where pointers take 8 bytes; a
        // missing argument prints all zeros.
        hex.precision = static_cast<int>(sizeof(void*) * 2);
        PutNumber(out, hex, false, arg != nullptr ? arg->AsUnsigned() : 0, 16, true, false);
        break;
      }
      case u'f':
      case u'F':
      case u'e':
      case u'E':
      case u'g':
      case u'G':
      case u'a':
      case u'A':
        // The argument is used up although nothing is printed, so the conversions after it still
        // get their own arguments.
        take();
        break;
      default:
        out.Put(conv);
        break;
    }
  }
}

}  // namespace

// Returns the length without the terminator, or -1 when the text was cut. A cut buffer still holds
// a terminated prefix; with a null buffer or cap 0 nothing is written. A null format gives an
// empty text and 0.
int FormatV(char16_t* out, std::size_t cap, const char16_t* format,
            std::span<const FormatArg> args) {
  if (out == nullptr || cap == 0) return -1;
  Output o(out, cap);
  Run(o, format, args);
  o.Terminate();
  return o.cut() ? -1 : static_cast<int>(o.pos());
}

// The string target is never full, so the text is complete and its size is limited only by the
// format, the arguments and the field cap.
std::u16string FormatToStringV(const char16_t* format, std::span<const FormatArg> args) {
  std::u16string text;
  Output o(&text);
  Run(o, format, args);
  return text;
}

}  // namespace qm::platform
