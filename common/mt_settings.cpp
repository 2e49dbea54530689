#include "common/mt_settings.h"

#include <utility>

#include "common/registry_functions.h"

CQMMTSettings::CQMMTSettings() {
  CQMGERegistryKey key(kMyTheatreRegistryKey);
  chChangeTimeout_ = ReadTimeoutSetting(u"ChChangeTimeout", kDefaultChChangeTimeoutMs, key.Get());
  waitForSignalTimeout_ =
      ReadTimeoutSetting(u"WaitForSignalTimeout", kDefaultWaitForSignalTimeoutMs, key.Get());

  CodePage = kDefaultCodePage;
  ReadRegistryDword(u"Codepage", CodePage, key.Get());

  std::u16string installPath;
  std::u16string logFile;
  if (GetInstallPath(installPath) && ReadRegistryString(u"Log file", logFile, key.Get())) {
    LogFilePath = SourceFolder(installPath) + logFile;
  }
  if (LogFilePath.empty()) LogFilePath = kDefaultLogFilePath;

  uint32_t level = 0;
  LogLevel = ReadRegistryDword(u"Log level", level, key.Get()) ? static_cast<int32_t>(level)
                                                               : kDefaultLogLevel;
}

std::u16string CQMMTSettings::SourceFolder(const std::u16string& installPath) {
  return installPath + kSourcesFolder + kMyTheatreSourceName + u'\\';
}

uint32_t CQMMTSettings::GetChChangeTimeout() { return chChangeTimeout_; }
uint32_t CQMMTSettings::GetWaitForSignalTimeout() { return waitForSignalTimeout_; }

int32_t CQMMTSettings::GetFrequencyMapFile(std::u16string& path) {
  if (!GetInstallPath(path)) return 0;
  CQMGERegistryKey key(kMyTheatreRegistryKey);
  std::u16string name;
  if (!ReadRegistryString(u"FrequencyMapFile", name, key.Get())) return 0;
  path = SourceFolder(path) + name;
  return 1;
}

int32_t CQMMTSettings::GetExecutable(std::u16string& path) {
  CQMGERegistryKey key(kMyTheatreRegistryKey);
  return ReadRegistryString(u"Executable", path, key.Get());
}

int32_t CQMMTSettings::GetExecutableDir(std::u16string& dir) {
  CQMGERegistryKey key(kMyTheatreRegistryKey);
  std::u16string value;
  if (!ReadRegistryString(u"ExecutableDir", value, key.Get())) return 0;
  RemoveTrailingBackslash(value);
  dir = std::move(value);
  return 1;
}
