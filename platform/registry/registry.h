// Read-only HKEY_LOCAL_MACHINE, realised as one registry export file.
//
// The file is a standard ".reg" export ("Windows Registry Editor Version 5.00", UTF-16LE with a
// BOM or UTF-8), found through the environment variable QUILLMARSH_REGISTRY, else
// /etc/quillmarsh/quillmarsh.reg (kDefaultRegistryFile). It is re-read whenever its modification
// time (or size, or identity) changes; a missing file means every key below HKEY_LOCAL_MACHINE is
// absent, and is reported once on standard error (the path and the variable that names it). A
// malformed line is reported once per file version on standard error (file and line)
// and skipped; the rest of the file stays readable. Nothing is ever written.
//
// The functions follow the Win32 contract where the system depends on it:
//  - key and value names are case-insensitive; subkeys enumerate in case-insensitive
//    alphabetical order (upper-case folding, as Windows sorts them);
//  - a value read into a buffer that is too small fails with kErrorMoreData and reports the
//    size needed; string values are returned with their NUL ((length + 1) * 2 bytes);
//  - a failed open leaves *result null; handles must be closed with RegCloseKey.
// Differences: only HKEY_LOCAL_MACHINE exists; an open handle keeps reading the file version it
// was opened on (a re-read is seen by the next open); asking for write access is refused.
// Threads: every function may be called from any thread at any time.
#pragma once

#include <cstdint>
#include <string>

namespace qm::platform {

struct RegistryKeyHandle;  // opaque
using HKEY = RegistryKeyHandle*;

// The predefined root key; never needs closing (closing it is a harmless no-op). GCC and Clang
// initialise it statically (no dynamic initializer), so static settings objects may use it.
inline HKEY const HKEY_LOCAL_MACHINE =
    reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));

inline constexpr char kRegistryFileVariable[] = "QUILLMARSH_REGISTRY";
inline constexpr char kDefaultRegistryFile[] = "/etc/quillmarsh/quillmarsh.reg";

// Result codes (the Windows error numbers).
inline constexpr int32_t kErrorSuccess = 0;
inline constexpr int32_t kErrorFileNotFound = 2;  // no such key or value
inline constexpr int32_t kErrorAccessDenied = 5;  // write access asked for
inline constexpr int32_t kErrorInvalidHandle = 6;
inline constexpr int32_t kErrorInvalidParameter = 87;
inline constexpr int32_t kErrorBadPathname = 161;  // a sub-key path starting with a backslash
inline constexpr int32_t kErrorMoreData = 234;     // the buffer is too small
inline constexpr int32_t kErrorNoMoreItems = 259;  // enumeration index past the end

// Value types (REG_*).
inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegMultiSz = 7;
inline constexpr uint32_t kRegQword = 11;

// Access rights: any combination of these is read access; other bits ask for writing.
inline constexpr uint32_t kKeyRead = 0x20019;
inline constexpr uint32_t kKeyWow64_64Key = 0x0100;
inline constexpr uint32_t kKeyWow64_32Key = 0x0200;

// RegOpenKeyExW: opens `subKey` (backslash-separated, relative to `key`; null or empty opens the
// key itself again). `options` is ignored.
int32_t RegOpenKeyEx(HKEY key, const char16_t* subKey, uint32_t options, uint32_t samDesired,
                     HKEY* result);

// RegQueryValueExW: `valueName` null or empty is the default value ("@"). `reserved` is ignored.
// With `data` null, reports the size in *cbData (if given). With `data` given, *cbData is the
// buffer size on entry and the bytes stored (or needed, on kErrorMoreData) on return.
// `type` receives the value's type when given.
int32_t RegQueryValueEx(HKEY key, const char16_t* valueName, uint32_t* reserved, uint32_t* type,
                        uint8_t* data, uint32_t* cbData);

// RegEnumKeyExW: the index-th subkey's name. *cchName is the buffer size in characters on entry
// and the name's length without NUL on success; a name that does not fit with its NUL fails with
// kErrorMoreData. Past the last subkey: kErrorNoMoreItems. The class and time arguments are
// accepted for the Windows shape and left untouched.
int32_t RegEnumKeyEx(HKEY key, uint32_t index, char16_t* name, uint32_t* cchName,
                     uint32_t* reserved = nullptr, char16_t* className = nullptr,
                     uint32_t* cchClassName = nullptr, void* lastWriteTime = nullptr);

// RegCloseKey: a handle may be closed once; closing it again gives kErrorInvalidHandle.
int32_t RegCloseKey(HKEY key);

// Not a Windows function: what is wrong with the registry file as a whole (missing, unreadable,
// too large), in the words already written to standard error, so that a program can put it in
// its log as well; empty when the file was read.
std::string RegistrySetupProblem();

// Not a Windows function: a listener that hears every problem with the registry file that is
// written to standard error (missing, unreadable, too large, malformed lines), in the same
// words, so that a program can put problems found while it runs (a file rewritten with a bad
// line) in its log too. One listener per process; null removes it. It is called on the thread
// that read the registry, under the registry's file lock: it must not read the registry itself.
using RegistryProblemListener = void (*)(const std::string& problem);
void SetRegistryProblemListener(RegistryProblemListener listener);

}  // namespace qm::platform
