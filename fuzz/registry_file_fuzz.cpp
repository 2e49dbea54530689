// Registry export files are hand-edited input: parse anything, then walk the whole tree.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/registry/registry_file.h"

namespace {

std::size_t Walk(const qm::platform::RegistryKey& key, std::size_t depth) {
  std::size_t bytes = key.name.size();
  for (const auto& [folded, value] : key.values) {
    bytes += folded.size() + value.data.size();
    if (key.FindValue(value.name) != &value) __builtin_trap();
  }
  for (const auto& [folded, sub] : key.subkeys) {
    if (depth > qm::platform::kRegistryMaxKeyDepth) __builtin_trap();
    if (key.FindSubkey(sub->name) != sub.get()) __builtin_trap();
    bytes += Walk(*sub, depth + 1);
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qm::platform::ParsedRegistryFile file =
      qm::platform::ParseRegistryFile(std::span<const std::uint8_t>(data, size));
  if (file.problems.size() > qm::platform::ParsedRegistryFile::kMaxRecordedProblems ||
      file.problems.size() > file.problemCount) {
    __builtin_trap();
  }
  Walk(file.root, 0);
  return 0;
}
