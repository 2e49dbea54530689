// CQMTSEPGEITXMLWriter (see epg_eit_xml_writer.h).
#include "plugin/epg/epg_eit_xml_writer.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/log_writer.h"
#include "platform/sync/local_time.h"
#include "platform/text/code_page.h"
#include "platform/text/text.h"
#include "plugin/epg/dvb_text.h"
#include "plugin/epg/eit_section_layout.h"

namespace {

constexpr char kGeneratorName[] = "Quillmarsh";
constexpr char kCategoryLanguage[] = "eng";

// Level-1 content nibble to category word; the words are the ones peers match on.
constexpr const char* kCategoryWords[16] = {
    nullptr,       "Movie",   "News",
    "Show",        "Sports",  "Children",
    "Music",       "Arts",    "Politics/Ecomonics",
    "Edicational", "Leisure", nullptr,
    nullptr,       nullptr,   nullptr,
    nullptr,
};

// XML 1.0 carries tab, line feed, carriage return and everything from U+0020 except the two
// non-characters U+FFFE and U+FFFF and surrogates that do not form a pair.
bool XmlAllows(char16_t c) {
  if (c < 0x20) return c == u'\t' || c == u'\n' || c == u'\r';
  return c != 0xFFFE && c != 0xFFFF;
}

// Writes one code point as UTF-8 at `out`; returns the end.
char* PutUtf8(char* out, char32_t c) {
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// UTF-16 text as UTF-8 that XML can carry: what it cannot becomes U+FFFD.
std::string XmlText(std::u16string_view text) {
  constexpr std::size_t kMaxUtf8PerUnit = 3;  // a pair of units gives 4 bytes
  std::string out(text.size() * kMaxUtf8PerUnit, '\0');
  char* end = out.data();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      end = PutUtf8(end, 0x10000 + ((char32_t{c} - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      end = PutUtf8(end, qm::platform::kReplacementCharacter);
    } else {
      end = PutUtf8(end, XmlAllows(c) ? c : qm::platform::kReplacementCharacter);
    }
  }
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

unsigned Bcd(uint8_t b) { return (b >> 4) * 10u + (b & 0x0Fu); }

// hh mm ss in BCD to seconds, digits taken as they come.
int64_t BcdSeconds(const uint8_t* p) {
  return Bcd(p[0]) * int64_t{3600} + Bcd(p[1]) * int64_t{60} + Bcd(p[2]);
}

// Writes `value` as `width` decimal digits ending just before `end`.
char* PutDigits(char* end, int value, int width) {
  for (int i = 0; i < width; ++i, value /= 10) *--end = static_cast<char>('0' + value % 10);
  return end;
}

// Local date and time "YYYYMMDDhhmmss" (the format "%04d%02d%02d%02d%02d%02d") of seconds since
// 1970-01-01 00:00 UTC.
void FormatLocalTime(int64_t seconds, char (&out)[64]) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (!qm::platform::LocalTime(t, &local)) local = std::tm{};
  const int year = local.tm_year + 1900;
  if (year < 0 || year > 9999) {
    std::snprintf(out, sizeof out, "%04d%02d%02d%02d%02d%02d", year, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return;
  }
  char* end = out + 14;
  *end = '\0';
  end = PutDigits(end, local.tm_sec, 2);
  end = PutDigits(end, local.tm_min, 2);
  end = PutDigits(end, local.tm_hour, 2);
  end = PutDigits(end, local.tm_mday, 2);
  end = PutDigits(end, local.tm_mon + 1, 2);
  PutDigits(end, year, 4);
}

void LogDescriptorOverrun() {
  QMLog(LogLevel::Error,
        u"Error. CQMTSEPGEITXMLWriter::AddEITSection. The rest of descriptor length is negative. "
        u"Parser error?!");
}

void LogEventOverrun() {
  QMLog(LogLevel::Error,
        u"Error. CQMTSEPGEITXMLWriter::AddEITSection. The rest of program descriptor loop length "
        u"is negative. Parser error?!");
}

// The children of one programme, gathered in descriptor order and written in DTD order.
struct EventTexts {
  struct Short {
    std::string language;
    std::string name;
    std::string text;
  };
  std::vector<Short> shorts;
  std::vector<const char*> categories;
};

// A short event descriptor whose body is [body, end): language, name, text. Returns false when
// a length inside it ran past its end (what fits is kept).
bool ReadShortEvent(const uint8_t* body, const uint8_t* end, EventTexts::Short& out) {
  bool whole = true;
  const std::size_t size = static_cast<std::size_t>(end - body);
  std::u16string language;
  for (std::size_t i = 0; i < eit::kLanguageCodeSize && i < size; ++i)
    language.push_back(static_cast<char16_t>(body[i]));  // ISO 8859-1
  out.language = XmlText(std::move(language));
  std::size_t at = eit::kLanguageCodeSize;
  if (at >= size) return false;
  const std::size_t nameLength = body[at++];
  const std::size_t nameTaken = std::min(nameLength, size - at);
  whole = nameTaken == nameLength;
  out.name = XmlText(DecodeDvbText(body + at, nameTaken));
  at += nameTaken;
  if (at >= size) return false;
  const std::size_t textLength = body[at++];
  const std::size_t textTaken = std::min(textLength, size - at);
  whole = whole && textTaken == textLength;
  out.text = XmlText(DecodeDvbText(body + at, textTaken));
  return whole;
}

}  // namespace

CQMTSEPGEITXMLWriter::CQMTSEPGEITXMLWriter(const EPGServiceInfo& info)
    : displayName_(info.displayName),
      frequency_(info.frequency),
      channelId_(XmlText(info.displayName)) {
  tzset();  // local time as TZ says now, not as it said when the process started
  document_.Declaration();
  document_.StartElement("tv");
  document_.Attribute("generator-info-name", kGeneratorName);
  document_.StartElement("channel");
  document_.Attribute("id", channelId_);
  document_.Attribute("frequency", std::to_string(frequency_));
  document_.StartElement("display-name");
  document_.Text(channelId_);
  document_.EndElement();
  document_.EndElement();
}

int32_t CQMTSEPGEITXMLWriter::AddEITSection(const uint8_t* section, std::size_t length) {
  if (section == nullptr || length < eit::kHeaderSize) return 0;
  const std::size_t sectionLength =
      ((section[eit::kSectionLength] & 0x0F) << 8) | section[eit::kSectionLength + 1];
  if (sectionLength <= eit::kSectionLengthOverhead) return 0;
  const std::size_t loopLength = sectionLength - eit::kSectionLengthOverhead;
  // Event data ends where the CRC begins, and never after the bytes given.
  const std::size_t loopEnd = std::min(eit::kHeaderSize + loopLength, length);

  std::size_t consumed = 0;
  while (consumed < loopLength) {
    const std::size_t p = eit::kHeaderSize + consumed;
    if (p + eit::kEventHeaderSize > loopEnd) {  // the event header itself is cut
      LogEventOverrun();
      break;
    }
    const uint8_t* event = section + p;
    const std::size_t d = ((event[eit::kEventDescriptorsLength] & 0x0F) << 8) |
                          event[eit::kEventDescriptorsLength + 1];
    const std::size_t descriptorsEnd = std::min(p + eit::kEventHeaderSize + d, loopEnd);
    AddEvent(event, descriptorsEnd - p);
    consumed += d + eit::kEventHeaderSize;
    if (consumed > loopLength) LogEventOverrun();
  }
  return 0;
}

// One event of `size` bytes: its header and the descriptors that lie inside both its descriptor
// loop and the section's event loop.
void CQMTSEPGEITXMLWriter::AddEvent(const uint8_t* event, std::size_t size) {
  EventTexts texts;
  std::size_t q = eit::kEventHeaderSize;
  bool overrun = false;
  while (q < size) {
    if (q + eit::kDescriptorHeaderSize > size ||
        q + eit::kDescriptorHeaderSize + event[q + 1] > size) {
      overrun = true;  // this descriptor runs past the event's descriptors: abandoned
      break;
    }
    const uint8_t tag = event[q];
    const uint8_t* body = event + q + eit::kDescriptorHeaderSize;
    const uint8_t* end = body + event[q + 1];
    if (tag == eit::kShortEventDescriptorTag) {
      texts.shorts.emplace_back();
      if (!ReadShortEvent(body, end, texts.shorts.back())) LogDescriptorOverrun();
    } else if (tag == eit::kContentDescriptorTag && end > body) {
      if (const char* word = kCategoryWords[body[0] >> 4]) texts.categories.push_back(word);
    }
    q += eit::kDescriptorHeaderSize + event[q + 1];
  }
  if (overrun) LogDescriptorOverrun();

  document_.StartElement("programme");
  document_.Attribute("channel", channelId_);
  int64_t mjd = (event[eit::kEventStartTime] << 8) | event[eit::kEventStartTime + 1];
  if (mjd < eit::kMjdWrapLimit) mjd += eit::kMjdWrap;  // a date after 2038-04-22
  const int64_t start = (mjd - eit::kUnixEpochMjd) * eit::kSecondsPerDay +
                        BcdSeconds(event + eit::kEventStartTime + 2);
  const int64_t stop = start + BcdSeconds(event + eit::kEventDuration);
  char time[64];
  FormatLocalTime(start, time);
  document_.Attribute("start", time);
  FormatLocalTime(stop, time);
  document_.Attribute("stop", time);

  if (texts.shorts.empty()) {
    document_.StartElement("title");
    document_.EndElement();
  }
  for (const EventTexts::Short& s : texts.shorts) {
    document_.StartElement("title");
    document_.Attribute("lang", s.language);
    document_.Text(s.name);
    document_.EndElement();
  }
  for (const EventTexts::Short& s : texts.shorts) {
    document_.StartElement("desc");
    document_.Attribute("lang", s.language);
    document_.Text(s.text);
    document_.EndElement();
  }
  for (const char* word : texts.categories) {
    document_.StartElement("category");
    document_.Attribute("lang", kCategoryLanguage);
    document_.Text(word);
    document_.EndElement();
  }
  document_.EndElement();
}

std::string CQMTSEPGEITXMLWriter::GetXMLTVListingUtf8() const { return document_.Closed(); }

std::unique_ptr<std::u16string> CQMTSEPGEITXMLWriter::GetXMLTVListing(int32_t* length) const {
  // The UTF-16 form of the same text; the declaration still names the file's encoding.
  std::u16string text = qm::platform::Utf8ToUtf16(document_.Closed());
  if (text.empty()) {
    CQMGELogWriter::GetInstance()->LogFormat(
        LogLevel::Error, u"Error. CQMTSEPGEITXMLWriter::GetXMLTVListing. get_xml is failed (%d)",
        0);
    return nullptr;
  }
  if (length != nullptr) *length = static_cast<int32_t>(text.size());
  return std::make_unique<std::u16string>(std::move(text));
}
