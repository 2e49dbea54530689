// Parser of registry export files (".reg"), the data behind platform/registry/registry.h.
//
// Accepted: the header "Windows Registry Editor Version 5.00" (or "REGEDIT4"); UTF-16LE with a
// BOM, UTF-8 with or without a BOM; CR LF, LF or CR line ends; ';' comment lines and blank
// lines; key lines "[HKEY_LOCAL_MACHINE\A\B]" (missing parent keys are created) and
// "[-HKEY_LOCAL_MACHINE\A\B]" (deletes that key with its subtree); value lines
//   "name"="text"      REG_SZ, escapes \\ and \" only, stored as UTF-16LE with its NUL
//   @="text"           the key's default value (empty name)
//   "name"=dword:a     REG_DWORD, 1 to 8 hex digits, stored as 4 little-endian bytes
//   "name"=hex:01,02   REG_BINARY; hex(N): gives type N (hex); a trailing '\' continues the
//                      byte list on the next line
//   "name"=-           deletes the value
// Keys of other roots (HKEY_CURRENT_USER...) are parsed and dropped. A later definition of a
// value replaces an earlier one. Any other line is a problem: it is recorded with its line number
// and skipped, and parsing goes on. Names are kept as first written; lookups fold case.
// Threads: pure functions; a parsed tree is immutable and may be shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

// Deepest key path accepted (Windows allows 512 levels).
inline constexpr std::size_t kRegistryMaxKeyDepth = 512;

// Key or value name folded for comparison: ASCII and Latin-1 letters upper-cased, as Windows
// orders and matches registry names.
std::u16string FoldRegistryName(std::u16string_view name);

struct RegistryValue {
  std::u16string name;
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

struct RegistryKey {
  std::u16string name;
  // Keyed by folded name, so iteration is the case-insensitive alphabetical order.
  std::map<std::u16string, std::unique_ptr<RegistryKey>> subkeys;
  std::map<std::u16string, RegistryValue> values;

  const RegistryKey* FindSubkey(std::u16string_view name) const;
  const RegistryValue* FindValue(std::u16string_view name) const;
};

struct RegistryFileProblem {
  std::size_t line = 0;  // 1-based
  std::string reason;    // English, one sentence
};

struct ParsedRegistryFile {
  RegistryKey root;  // HKEY_LOCAL_MACHINE
  // The first few problems in file order (kMaxRecordedProblems); problemCount counts them all.
  std::vector<RegistryFileProblem> problems;
  std::size_t problemCount = 0;
  static constexpr std::size_t kMaxRecordedProblems = 16;
};

ParsedRegistryFile ParseRegistryFile(std::span<const uint8_t> bytes);

}  // namespace qm::platform
