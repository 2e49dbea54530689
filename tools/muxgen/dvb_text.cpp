/*
 * Turns UTF-8 text into DVB text bytes. PlanFor maps a charset name to the selector bytes and the
 * iconv name, and so decides alone which names are valid; IsKnownCharset and EncodeDvbText both go
 * through it. EncodeDvbText then converts with iconv and puts the selector in front of the result.
 * On failure it writes the message through the error pointer, which must not be null.
 */
#include "tools/muxgen/dvb_text.h"

#include <iconv.h>

#include <cerrno>
#include <charconv>

namespace qm::muxgen {
namespace {

struct CharsetPlan {
  std::vector<uint8_t> selector;
  std::string iconv_name;
};

// Part numbers of ISO/IEC 8859 that DVB can select; part 12 does not exist.
bool ValidPart(int n, int lowest) { return n >= lowest && n <= 15 && n != 12; }

std::optional<int> ParsePart(std::string_view s) {
  int n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The number must use up the whole string, so "5x" and an empty suffix are both rejected.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

std::optional<CharsetPlan> PlanFor(std::string_view charset) {
  constexpr std::string_view kIso8859 = "iso8859-";
  constexpr std::string_view kThreeByte = "0x10/iso8859-";
  if (charset == "iso6937") return CharsetPlan{{}, "ISO_6937"};
  if (charset == "utf-16") return CharsetPlan{{0x11}, "UTF-16BE"};
  if (charset == "utf-8") return CharsetPlan{{0x15}, "UTF-8"};
  if (charset.starts_with(kThreeByte)) {
    auto n = ParsePart(charset.substr(kThreeByte.size()));
    if (!n || !ValidPart(*n, 1)) return std::nullopt;
    return CharsetPlan{{0x10, 0x00, static_cast<uint8_t>(*n)}, "ISO-8859-" + std::to_string(*n)};
  }
  if (charset.starts_with(kIso8859)) {
    auto n = ParsePart(charset.substr(kIso8859.size()));
    // Parts 1 to 4 have no one-byte form, since n - 4 would not be positive; they are reachable
    // through the three-byte selector. Part 9 gives 0x05.
    if (!n || !ValidPart(*n, 5)) return std::nullopt;
    // 0x01 selects part 5, 0x02 part 6 ... 0x0B part 15 (0x08, part 12, is unused).
    return CharsetPlan{{static_cast<uint8_t>(*n - 4)}, "ISO-8859-" + std::to_string(*n)};
  }
  return std::nullopt;
}

}  // namespace

bool IsKnownCharset(std::string_view charset) { return PlanFor(charset).has_value(); }

std::optional<std::vector<uint8_t>> EncodeDvbText(std::string_view utf8, std::string_view charset,
                                                  std::string* error) {
  auto plan = PlanFor(charset);
  if (!plan) {
    *error = "unknown character table \"" + std::string(charset) + "\"";
    return std::nullopt;
  }
  // This comes after the charset lookup, so an unknown charset is an error even for empty text.
  if (utf8.empty()) return std::vector<uint8_t>{};
  iconv_t cd = iconv_open(plan->iconv_name.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    *error = "character set " + plan->iconv_name + " is not available";
    return std::nullopt;
  }
  std::string in(utf8);
  // Sized for the worst case up front, because the conversion isn't retried with a larger buffer;
  // UTF-8 to UTF-16 at most doubles the length.
  std::vector<char> out(in.size() * 4 + 16);
  char* inp = in.data();
  size_t inleft = in.size();
  char* outp = out.data();
  size_t outleft = out.size();
  size_t r = iconv(cd, &inp, &inleft, &outp, &outleft);
  if (r != static_cast<size_t>(-1)) r = iconv(cd, nullptr, nullptr, &outp, &outleft);
  iconv_close(cd);
  // A non-reversible conversion (r > 0) means a character was replaced: refuse it too.
  if (r != 0 || inleft != 0) {
    *error = "text \"" + std::string(utf8) + "\" cannot be written in " + std::string(charset);
    return std::nullopt;
  }
  std::vector<uint8_t> result = plan->selector;
  // iconv has moved outp past the last byte written, so the unused rest of the buffer stays out.
  result.insert(result.end(), out.data(), outp);
  return result;
}

}  // namespace qm::muxgen
