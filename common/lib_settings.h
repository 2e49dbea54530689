// CQMGELibSettings: the programme-guide and debug settings, read once at construction from
// HKEY_LOCAL_MACHINE\SOFTWARE\Quillmarsh\EPG and ...\Debug. Times are stored in the registry in
// seconds and held here in milliseconds; a missing value, or one of the wrong size, gives the
// default silently.
// Threads: the fields are written only by the constructor and read afterwards from any thread
// without locking.
// The virtual operations are declared in the order of the class's virtual table; the three
// after the destructor are supplied by CQMMTSettings.
#pragma once

#include <cstdint>
#include <string>

#include "common/quillmarsh_settings.h"

class CQMGELibSettings : public CQMGEQuillmarshSettings {
 public:
  static constexpr uint32_t kDefaultEPGNoDataTimeoutMs = 15000;
  static constexpr uint32_t kDefaultEPGStartParsingTimeoutMs = 750000;
  static constexpr uint32_t kDefaultEPGParsingTimeoutMs = 300000;
  static constexpr uint32_t kDefaultEPGRescanTimeoutMs = 43200000;
  static constexpr uint32_t kDefaultEPGParsingEnabled = 1;

  CQMGELibSettings();
  ~CQMGELibSettings() override = default;

  virtual uint32_t GetChChangeTimeout() = 0;
  virtual uint32_t GetWaitForSignalTimeout() = 0;
  // 1 and the full path of the frequency map file, or 0.
  virtual int32_t GetFrequencyMapFile(std::u16string& path) = 0;
  virtual uint32_t GetEPGNoDataTimeout();
  virtual uint32_t GetEPGStartParsingTimeout();
  virtual uint32_t GetEPGParsingTimeout();
  virtual uint32_t GetEPGRescanTimeout();
  virtual uint32_t IsEPGParsingEnabled();
  // Copies the listings folder without one trailing backslash; 1 when that is not empty.
  virtual int32_t GetEPGListingsDir(std::u16string& dir);
  virtual uint32_t GetTunerControlType();
  virtual uint32_t GetDuplicateStreamToFile();

 protected:
  uint32_t epgNoDataTimeout_;
  uint32_t epgStartParsingTimeout_;
  uint32_t epgParsingTimeout_;
  uint32_t epgRescanTimeout_;
  uint32_t epgParsingEnabled_;
  std::u16string epgListingsDir_;
  uint32_t duplicateStreamToFile_;
  uint32_t tunerControlType_;
};
