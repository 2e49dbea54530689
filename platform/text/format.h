// A wvnsprintfW-style formatter over char16_t.
// Supported: %d %i %u %x %X %c %s (wide string; a narrow char* argument is taken as UTF-8),
// %I64d %I64u %I64x, %p, %%, flags '-' '0' '+' ' ' '#', width and precision (also '*'),
// the 'l' and 'h' size prefixes (accepted and ignored, as on Windows where int == long).
// No floating point: %f/%e/%g render nothing but consume their argument.
// Type-safe: arguments are captured as FormatArg; a mismatch (e.g. %d given a string, %s given
// a number, a missing argument) renders as text ("(null)" for a missing string, the number in
// decimal for %s) and never reads out of bounds.
// Output is cut to the buffer and always NUL-terminated; returns the number of units written
// without the NUL, or -1 when the output was cut (wvnsprintfW returns -1 likewise).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace qm::platform {

class FormatArg {
 public:
  enum class Kind { kSigned, kUnsigned, kWide, kNarrow, kPointer, kFloat };

  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) FormatArg(T v)
      : kind_(Kind::kSigned), i_(static_cast<std::int64_t>(v)) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
      FormatArg(T v)
      : kind_(Kind::kUnsigned), u_(static_cast<std::uint64_t>(v)) {}
  FormatArg(bool v) : kind_(Kind::kSigned), i_(v ? 1 : 0) {}
  template <class E>
  requires std::is_enum_v<E> FormatArg(E v)
      : FormatArg(static_cast<std::underlying_type_t<E>>(v)) {}
  FormatArg(double) : kind_(Kind::kFloat), u_(0) {}
  FormatArg(const char16_t* s)
      : kind_(Kind::kWide),
        w_(s ? std::u16string_view(s) : std::u16string_view()),
        null_(s == nullptr) {}
  FormatArg(char16_t* s) : FormatArg(static_cast<const char16_t*>(s)) {}
  FormatArg(const std::u16string& s) : kind_(Kind::kWide), w_(s) {}
  FormatArg(std::u16string_view s) : kind_(Kind::kWide), w_(s) {}
  FormatArg(const char* s)
      : kind_(Kind::kNarrow),
        n_(s ? std::string_view(s) : std::string_view()),
        null_(s == nullptr) {}
  FormatArg(char* s) : FormatArg(static_cast<const char*>(s)) {}
  FormatArg(const std::string& s) : kind_(Kind::kNarrow), n_(s) {}
  FormatArg(std::string_view s) : kind_(Kind::kNarrow), n_(s) {}
  FormatArg(const void* p) : kind_(Kind::kPointer), u_(reinterpret_cast<std::uintptr_t>(p)) {}
  FormatArg(std::nullptr_t) : kind_(Kind::kPointer), u_(0), null_(true) {}

  Kind kind() const { return kind_; }
  std::int64_t AsSigned() const {
    return kind_ == Kind::kSigned ? i_ : static_cast<std::int64_t>(u_);
  }
  std::uint64_t AsUnsigned() const {
    return kind_ == Kind::kSigned ? static_cast<std::uint64_t>(i_) : u_;
  }
  std::u16string_view wide() const { return w_; }
  std::string_view narrow() const { return n_; }
  bool is_null() const { return null_; }

 private:
  Kind kind_;
  union {
    std::int64_t i_;
    std::uint64_t u_ = 0;
  };
  std::u16string_view w_{};
  std::string_view n_{};
  bool null_ = false;
};

// Formats into out[0..cap); see the header comment for the rules.
int FormatV(char16_t* out, std::size_t cap, const char16_t* format,
            std::span<const FormatArg> args);

template <class... Args>
int Format(char16_t* out, std::size_t cap, const char16_t* format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatV(out, cap, format, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return FormatV(out, cap, format, list);
  }
}

// Convenience for code that is not bound to a fixed buffer (no Windows counterpart);
// output is unbounded.
std::u16string FormatToStringV(const char16_t* format, std::span<const FormatArg> args);
template <class... Args>
std::u16string FormatToString(const char16_t* format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatToStringV(format, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return FormatToStringV(format, list);
  }
}

}  // namespace qm::platform
