// CQMMTSettings: the MyTheatre source's settings, from
// HKEY_LOCAL_MACHINE\SOFTWARE\Quillmarsh\Sources\MyTheatre, on top of CQMGELibSettings.
// The plug-in and the editor each hold one process-wide object, constructed during static
// initialisation; construction reads every cached value once. GetExecutable, GetExecutableDir
// and GetFrequencyMapFile read the registry anew at each call.
// The code page, log level and log file path are public fields without accessors: the plug-in's
// entry point and the source adapter read them straight from the object.
// Threads: the cached fields are written only by the constructor and read afterwards from any
// thread without locking; the operations that read the registry use their own key handles and
// may run on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/lib_settings.h"

class CQMMTSettings : public CQMGELibSettings {
 public:
  static constexpr uint32_t kDefaultChChangeTimeoutMs = 15000;
  static constexpr uint32_t kDefaultWaitForSignalTimeoutMs = 15000;
  static constexpr uint32_t kDefaultCodePage = 28591;
  static constexpr int32_t kDefaultLogLevel = 1;
  // The whole log file path when "Install path" or "Log file" cannot be read.
  static constexpr char16_t kDefaultLogFilePath[] = u"c:\\quillplugin.log";

  CQMMTSettings();

  uint32_t GetChChangeTimeout() override;
  uint32_t GetWaitForSignalTimeout() override;
  // The installation path + "\Sources\MyTheatre\" + "FrequencyMapFile": 1 on success. On failure
  // 0, and path holds the installation folder when only "FrequencyMapFile" was missing.
  int32_t GetFrequencyMapFile(std::u16string& path) override;

  // "Executable": 1 and the full program path, or 0 (path unchanged).
  int32_t GetExecutable(std::u16string& path);
  // "ExecutableDir" without one trailing backslash: 1, or 0 (dir unchanged).
  int32_t GetExecutableDir(std::u16string& dir);

  // The source folder for an installation path: path + "\Sources\" + "MyTheatre" + '\'.
  static std::u16string SourceFolder(const std::u16string& installPath);

 private:
  uint32_t chChangeTimeout_;
  uint32_t waitForSignalTimeout_;

 public:
  uint32_t CodePage;           // Windows code page of the host's 8-bit names
  int32_t LogLevel;            // configured log level
  std::u16string LogFilePath;  // Windows-style path of the log file
};
