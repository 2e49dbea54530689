#include "common/lib_settings.h"

#include "common/registry_functions.h"

namespace {

uint32_t ReadNumber(const char16_t* name, uint32_t defaultValue, qm::platform::HKEY key) {
  uint32_t value = 0;
  return ReadRegistryDword(name, value, key) ? value : defaultValue;
}

}  // namespace

CQMGELibSettings::CQMGELibSettings() {
  {
    CQMGERegistryKey key(kEPGRegistryKey);
    epgNoDataTimeout_ =
        ReadTimeoutSetting(u"EPGNoDataTimeout", kDefaultEPGNoDataTimeoutMs, key.Get());
    epgStartParsingTimeout_ =
        ReadTimeoutSetting(u"EPGStartParsingTimeout", kDefaultEPGStartParsingTimeoutMs, key.Get());
    epgParsingTimeout_ =
        ReadTimeoutSetting(u"EPGParsingTimeout", kDefaultEPGParsingTimeoutMs, key.Get());
    epgRescanTimeout_ =
        ReadTimeoutSetting(u"EPGRescanTimeout", kDefaultEPGRescanTimeoutMs, key.Get());
    epgParsingEnabled_ = ReadNumber(u"EPGParsingEnabled", kDefaultEPGParsingEnabled, key.Get());
    ReadRegistryString(u"EPGListingsDir", epgListingsDir_, key.Get());
  }
  CQMGERegistryKey key(kDebugRegistryKey);
  duplicateStreamToFile_ = ReadNumber(u"DuplicateStreamToFile", 0, key.Get());
  tunerControlType_ = ReadNumber(u"TunerControlType", 0, key.Get());
}

uint32_t CQMGELibSettings::GetEPGNoDataTimeout() { return epgNoDataTimeout_; }
uint32_t CQMGELibSettings::GetEPGStartParsingTimeout() { return epgStartParsingTimeout_; }
uint32_t CQMGELibSettings::GetEPGParsingTimeout() { return epgParsingTimeout_; }
uint32_t CQMGELibSettings::GetEPGRescanTimeout() { return epgRescanTimeout_; }
uint32_t CQMGELibSettings::IsEPGParsingEnabled() { return epgParsingEnabled_; }

int32_t CQMGELibSettings::GetEPGListingsDir(std::u16string& dir) {
  dir = epgListingsDir_;
  RemoveTrailingBackslash(dir);
  return dir.empty() ? 0 : 1;
}

uint32_t CQMGELibSettings::GetTunerControlType() { return tunerControlType_; }
uint32_t CQMGELibSettings::GetDuplicateStreamToFile() { return duplicateStreamToFile_; }
