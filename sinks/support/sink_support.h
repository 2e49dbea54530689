// What the sample sinks share: their settings from their own registry key, lines for the
// host's common log and the function table of their control interface. Header-only, over the
// platform layer (the registry and text conversion stand in for the Windows API a sink would
// call); nothing of the host's internals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "quillmarsh/logging.h"
#include "quillmarsh/sink.h"

namespace qm::sinks {

// A string value of HKEY_LOCAL_MACHINE\key (at most 255 characters); nullopt when missing.
inline std::optional<std::u16string> ReadRegistryText(const char16_t* key, const char16_t* name) {
  namespace p = qm::platform;
  p::HKEY handle = nullptr;
  if (p::RegOpenKeyEx(p::HKEY_LOCAL_MACHINE, key, 0, p::kKeyRead, &handle) != p::kErrorSuccess) {
    return std::nullopt;
  }
  char16_t buffer[256] = {};
  uint32_t bytes = sizeof buffer - sizeof(char16_t);
  const int32_t rc = p::RegQueryValueEx(handle, name, nullptr, nullptr,
                                        reinterpret_cast<uint8_t*>(buffer), &bytes);
  p::RegCloseKey(handle);
  if (rc != p::kErrorSuccess) return std::nullopt;
  return std::u16string(buffer);
}

// A 32-bit number of HKEY_LOCAL_MACHINE\key; nullopt when missing or not four bytes.
inline std::optional<uint32_t> ReadRegistryNumber(const char16_t* key, const char16_t* name) {
  namespace p = qm::platform;
  p::HKEY handle = nullptr;
  if (p::RegOpenKeyEx(p::HKEY_LOCAL_MACHINE, key, 0, p::kKeyRead, &handle) != p::kErrorSuccess) {
    return std::nullopt;
  }
  uint32_t number = 0;
  uint32_t bytes = sizeof number;
  const int32_t rc = p::RegQueryValueEx(handle, name, nullptr, nullptr,
                                        reinterpret_cast<uint8_t*>(&number), &bytes);
  p::RegCloseKey(handle);
  if (rc != p::kErrorSuccess || bytes != sizeof number) return std::nullopt;
  return number;
}

// Lines into the host's log ("Info. HttpSink::Start. ..."); silent without a writer.
class SinkLog {
 public:
  static constexpr int32_t kError = QM_LOG_ERROR;
  static constexpr int32_t kInfo = QM_LOG_INFO;

  void SetWriter(IQMSRVLogging* writer) { writer_ = writer; }
  void Write(int32_t level, const std::string& utf8) const {
    if (writer_ == nullptr) return;
    const std::u16string text = qm::platform::Utf8ToUtf16(utf8);
    writer_->lpVtbl->Log(writer_, level, text.c_str());
  }

 private:
  IQMSRVLogging* writer_ = nullptr;
};

// The entries of the function table of a sample sink class T (public Init, Start, Stop,
// OnChannelChanged and OnTSData members; Term has nothing to do). T derives from
// IQMSRVSinkControl first and has no virtual functions, so the table pointer starts the object.
// Named functions rather than lambdas: a lambda converts only to a pointer of the default calling
// convention, and the table's entries are QM_STDCALL (__stdcall on 32-bit Windows).
template <class T>
int32_t QM_STDCALL SinkInit(IQMSRVSinkControl* self, IQMSRVSinkInitInfo* info) {
  static_cast<T*>(self)->Init(info);
  return 1;
}

inline int32_t QM_STDCALL SinkTerm(IQMSRVSinkControl*) { return 1; }

template <class T>
int32_t QM_STDCALL SinkStart(IQMSRVSinkControl* self, IQMSRVSinkHostTunerControl* tuner) {
  static_cast<T*>(self)->Start(tuner);
  return 1;
}

template <class T>
int32_t QM_STDCALL SinkStop(IQMSRVSinkControl* self) {
  static_cast<T*>(self)->Stop();
  return 1;
}

template <class T>
int32_t QM_STDCALL SinkChannelChanged(IQMSRVSinkControl* self, int32_t frequency) {
  static_cast<T*>(self)->OnChannelChanged(frequency);
  return 1;
}

template <class T>
int32_t QM_STDCALL SinkTSData(IQMSRVSinkControl* self, const uint8_t* data, int32_t length) {
  static_cast<T*>(self)->OnTSData(data, length);
  return 1;
}

// The function table of a sample sink class T (see above).
template <class T>
inline constexpr IQMSRVSinkControlVtbl kSinkControlTable = {
    &SinkInit<T>, &SinkTerm, &SinkStart<T>, &SinkStop<T>, &SinkChannelChanged<T>, &SinkTSData<T>,
};

}  // namespace qm::sinks
