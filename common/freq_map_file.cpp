#include "common/freq_map_file.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "common/log_writer.h"
#include "platform/process/file_replace.h"
#include "platform/process/paths.h"
#include "platform/registry/profile_section.h"
#include "platform/text/text.h"

namespace {

constexpr uint32_t kKeyScale = 1000;  // file keys are in kHz, the map in Hz

// One section of the file as read by the profile-section reader: NUL-separated entries
// "key=value", ended by an empty string.
class SectionEntries {
 public:
  SectionEntries(std::u16string_view section, std::u16string_view path)
      : buffer_(CQMTUFreqMapFileLoader::kSectionBufferUnits + 2, u'\0') {
    delivered_ = qm::platform::GetPrivateProfileSection(
        section, buffer_.data(), CQMTUFreqMapFileLoader::kSectionBufferUnits, path);
  }

  uint32_t Delivered() const { return delivered_; }

  // Calls f(entry) for each entry, in file order.
  template <class F>
  void ForEach(F&& f) const {
    const char16_t* p = buffer_.data();
    const char16_t* const end = buffer_.data() + CQMTUFreqMapFileLoader::kSectionBufferUnits;
    while (p < end && *p != u'\0') {
      const std::u16string_view entry(p, std::find(p, end, u'\0') - p);
      f(entry);
      p += entry.size() + 1;
    }
  }

 private:
  std::vector<char16_t> buffer_;
  uint32_t delivered_ = 0;
};

// The text before the first "=" read as a decimal number, times 1000 in wrapping 32-bit
// arithmetic (a negative or too large key wraps, as the file's reader always did).
uint32_t FrequencyFromKey(std::u16string_view key) {
  return static_cast<uint32_t>(qm::platform::WideToLong(key)) * kKeyScale;
}

bool IsBlank(std::u16string_view text) {
  return text.find_first_not_of(u' ') == std::u16string_view::npos;
}

// Text as a Windows text-mode stream writes it: every "\n" becomes CR LF. Wide text is stored
// as UTF-8 (the program itself writes only ASCII).
class TextModeText {
 public:
  void Write(std::u16string_view text) {
    for (char c : qm::platform::Utf16ToUtf8(text)) {
      if (c == '\n') bytes_.push_back('\r');
      bytes_.push_back(c);
    }
  }

  void WriteKeyLine(uint32_t frequency, std::u16string_view value) {
    Write(qm::platform::Utf8ToUtf16(std::to_string(frequency / kKeyScale)));
    Write(u" = ");
    Write(value);
    Write(u"\n");
  }

  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace

CQMTUFreqMapFileLoader::CQMTUFreqMapFileLoader()
    : frequencySection_(u"Frequencies"), scanListSection_(u"EPGScanList") {}

int32_t CQMTUFreqMapFileLoader::RetrieveFreqMapping(FreqMap& map, bool skipUnmapped) {
  const SectionEntries entries(frequencySection_, filePath_);
  if (entries.Delivered() < 1) {
    QMLog(LogLevel::Error,
          u"Error. CQMTUFreqMapFileLoader::RetrieveFreqMapping. Channel mapping config file is "
          u"empty? (%s)",
          filePath_);
    return 0;
  }

  entries.ForEach([&](std::u16string_view entry) {
    const std::size_t equals = entry.find(u'=');
    if (equals == std::u16string_view::npos) {
      QMLog(LogLevel::Error,
            u"Error. CQMTUFreqMapFileLoader::RetrieveFreqMapping. Invalid configuration item %s",
            entry);
      return;
    }
    const std::u16string_view value = entry.substr(equals + 1);
    if (skipUnmapped && IsBlank(value)) return;

    const uint32_t frequency = FrequencyFromKey(entry.substr(0, equals));
    FreqMapping& mapping = map[frequency];
    mapping.Frequency = frequency;
    mapping.ChannelIdText.assign(value);
    mapping.ScanEPG = false;
  });

  LoadEPGExcludeList(map);
  return 1;
}

int32_t CQMTUFreqMapFileLoader::LoadEPGExcludeList(FreqMap& map) {
  const SectionEntries entries(scanListSection_, filePath_);
  if (entries.Delivered() < 1) return 0;

  entries.ForEach([&](std::u16string_view entry) {
    const std::size_t equals = entry.find(u'=');
    if (equals == std::u16string_view::npos) {
      QMLog(LogLevel::Error,
            u"Error. CQMTUFreqMapFileLoader::LoadEPGExcludeList. Invalid configuration item %s",
            entry);
      return;
    }
    const auto it = map.find(FrequencyFromKey(entry.substr(0, equals)));
    if (it != map.end()) it->second.ScanEPG = true;
  });
  return 0;
}

int32_t CQMTUFreqMapFileLoader::WriteFreqMapping(const FreqMap& map) {
  std::vector<uint32_t> frequencies;
  frequencies.reserve(map.size());
  for (const auto& [frequency, mapping] : map) frequencies.push_back(frequency);
  std::sort(frequencies.begin(), frequencies.end());

  TextModeText text;
  text.Write(u"[");
  text.Write(frequencySection_);
  text.Write(u"]\n");
  for (uint32_t frequency : frequencies) {
    text.WriteKeyLine(frequency, map.at(frequency).ChannelIdText);
  }
  // Both sections in one replacement: a failure anywhere leaves the old file whole.
  const std::string bytes = text.Bytes() + ScanListText(map);
  return qm::platform::ReplaceFileContents(filePath_, bytes) ? 1 : 0;
}

int32_t CQMTUFreqMapFileLoader::WriteEPGScanList(const FreqMap& map) {
  const std::string bytes = ScanListText(map);
  std::FILE* file = std::fopen(qm::platform::ToNativePath(filePath_).c_str(), "ab");
  if (file == nullptr) return 0;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const bool closed = std::fclose(file) == 0;
  return written && closed ? 1 : 0;
}

std::string CQMTUFreqMapFileLoader::ScanListText(const FreqMap& map) const {
  TextModeText text;
  text.Write(u"\n[");
  text.Write(scanListSection_);
  text.Write(u"]\n");
  for (const auto& [frequency, mapping] : map) {
    if (mapping.ScanEPG && !IsBlank(mapping.ChannelIdText)) text.WriteKeyLine(frequency, u"");
  }
  return text.Bytes();
}
