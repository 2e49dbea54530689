// Registry functions shared by the three deliverables: the installation path, bounded string
// and number reads, and a key holder.
// All keys are below HKEY_LOCAL_MACHINE and opened for reading only. Every function reads the
// registry anew and may run on any thread. Nothing is logged here: callers fall back to defaults.
#pragma once

#include <cstdint>
#include <string>

#include "platform/registry/registry.h"

// SOFTWARE\Quillmarsh and the keys below it.
inline constexpr char16_t kQuillmarshRegistryKey[] = u"SOFTWARE\\Quillmarsh";
inline constexpr char16_t kEPGRegistryKey[] = u"SOFTWARE\\Quillmarsh\\EPG";
inline constexpr char16_t kDebugRegistryKey[] = u"SOFTWARE\\Quillmarsh\\Debug";
inline constexpr char16_t kMyTheatreRegistryKey[] = u"SOFTWARE\\Quillmarsh\\Sources\\MyTheatre";

// The source folder is the installation path + kSourcesFolder + kMyTheatreSourceName + '\'.
inline constexpr char16_t kSourcesFolder[] = u"\\Sources\\";
inline constexpr char16_t kMyTheatreSourceName[] = u"MyTheatre";

// Buffer of a string read: 127 characters and the terminator.
inline constexpr uint32_t kRegistryStringBytes = 256;

// Holds an open key and closes it when it goes out of scope. A key that fails to open is held
// as null; every read through it fails, which gives the defaults.
class CQMGERegistryKey {
 public:
  // Opens HKEY_LOCAL_MACHINE\path for reading.
  explicit CQMGERegistryKey(const char16_t* path);
  ~CQMGERegistryKey();
  CQMGERegistryKey(const CQMGERegistryKey&) = delete;
  CQMGERegistryKey& operator=(const CQMGERegistryKey&) = delete;

  qm::platform::HKEY Get() const { return key_; }
  bool IsOpen() const { return key_ != nullptr; }

 private:
  qm::platform::HKEY key_ = nullptr;
};

// Removes one trailing backslash, if any.
void RemoveTrailingBackslash(std::u16string& path);

// Reads "Install path" of SOFTWARE\Quillmarsh without its trailing backslash into path and
// returns 1; returns 0 and leaves path unchanged on any failure.
int32_t GetInstallPath(std::u16string& path);

// Reads the string value into a 256-byte buffer; on success assigns the text up to its first NUL
// (or the whole data when it has none) and returns 1. A missing value, a value longer than 127
// characters or a null key returns 0 and leaves text unchanged. The value's type is not checked.
int32_t ReadRegistryString(const char16_t* valueName, std::u16string& text, qm::platform::HKEY key);

// Reads a number of exactly 4 bytes; returns 1 and sets value, or 0 (value unchanged) when the
// value is missing, has another size or the key is null. The value's type is not checked.
int32_t ReadRegistryDword(const char16_t* valueName, uint32_t& value, qm::platform::HKEY key);

// A time-out stored in seconds, held in milliseconds. Numbers of seconds too large for 32-bit
// milliseconds saturate at kMaxTimeoutMs rather than wrapping round to a short time-out.
inline constexpr uint32_t kMaxTimeoutMs = 0xFFFFFFFEu;  // 0xFFFFFFFF would mean "for ever"
uint32_t SecondsToMilliseconds(uint32_t seconds);
// ReadRegistryDword of a number of seconds, in milliseconds; defaultMs when it fails.
uint32_t ReadTimeoutSetting(const char16_t* valueName, uint32_t defaultMs, qm::platform::HKEY key);
