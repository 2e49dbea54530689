#include "common/freq_map_file.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "common/log_writer.h"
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

// A file written the way a Windows text-mode stream writes: every "\n" becomes CR LF.
// Wide text is stored as UTF-8 (the program itself writes only ASCII).
class TextModeFile {
 public:
  TextModeFile(const std::u16string& path, const char* mode)
      : file_(std::fopen(qm::platform::ToNativePath(path).c_str(), mode)) {}
  ~TextModeFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  TextModeFile(const TextModeFile&) = delete;
  TextModeFile& operator=(const TextModeFile&) = delete;

  bool IsOpen() const { return file_ != nullptr; }

  void Write(std::u16string_view text) {
    const std::string bytes = qm::platform::Utf16ToUtf8(text);
    std::string out;
    out.reserve(bytes.size() + 8);
    for (char c : bytes) {
      if (c == '\n') out.push_back('\r');
      out.push_back(c);
    }
    std::fwrite(out.data(), 1, out.size(), file_);
  }

  void WriteKeyLine(uint32_t frequency, std::u16string_view value) {
    Write(qm::platform::Utf8ToUtf16(std::to_string(frequency / kKeyScale)));
    Write(u" = ");
    Write(value);
    Write(u"\n");
  }

 private:
  std::FILE* file_;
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

  {
    TextModeFile file(filePath_, "wb");
    if (!file.IsOpen()) return 0;
    file.Write(u"[");
    file.Write(frequencySection_);
    file.Write(u"]\n");
    for (uint32_t frequency : frequencies) {
      file.WriteKeyLine(frequency, map.at(frequency).ChannelIdText);
    }
  }

  WriteEPGScanList(map);
  return 1;
}

int32_t CQMTUFreqMapFileLoader::WriteEPGScanList(const FreqMap& map) {
  TextModeFile file(filePath_, "ab");
  if (!file.IsOpen()) return 0;
  file.Write(u"\n[");
  file.Write(scanListSection_);
  file.Write(u"]\n");
  for (const auto& [frequency, mapping] : map) {
    if (mapping.ScanEPG && !IsBlank(mapping.ChannelIdText)) file.WriteKeyLine(frequency, u"");
  }
  return 1;
}
