#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/text/text.h"
#include "sinks/support/test_registry.h"

namespace qm::sinks_test {
namespace {

constexpr std::string_view kRoot = "HKEY_LOCAL_MACHINE\\";

std::wstring Wide(const std::string& utf8) {
  const std::u16string text = qm::platform::Utf8ToUtf16(utf8);
  return std::wstring(text.begin(), text.end());
}

// The text between the quotes that start `line` at `at`, unescaped; `at` moves past them.
std::string Quoted(const std::string& line, size_t& at) {
  std::string out;
  for (++at; at < line.size() && line[at] != '"'; ++at) {
    if (line[at] == '\\' && at + 1 < line.size()) ++at;
    out += line[at];
  }
  ++at;
  return out;
}

}  // namespace

struct TestRegistry::State {
  std::filesystem::path dir;
  std::set<std::string> keys;  // written by the last Write, to remove before the next

  void RemoveKeys() {
    for (const std::string& key : keys) ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, Wide(key).c_str());
    keys.clear();
  }
};

TestRegistry::TestRegistry(const std::string& prefix) : state_(std::make_unique<State>()) {
  static std::atomic<int> count{0};
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      (prefix + "_" + std::to_string(::GetCurrentProcessId()) + "_" + std::to_string(++count));
  std::filesystem::create_directories(dir);
  state_->dir = std::filesystem::path(dir.generic_string());
}

TestRegistry::~TestRegistry() {
  state_->RemoveKeys();
  std::error_code ignored;
  std::filesystem::remove_all(state_->dir, ignored);
}

const std::filesystem::path& TestRegistry::Dir() const { return state_->dir; }

void TestRegistry::Write(const std::string& body) {
  state_->RemoveKeys();
  std::istringstream lines(body);
  std::string line;
  HKEY key = nullptr;
  auto close = [&] {
    if (key != nullptr) ::RegCloseKey(key);
    key = nullptr;
  };
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line.front() == '[') {
      close();
      const std::string path = line.substr(1, line.size() - 2);
      if (path.rfind(kRoot, 0) != 0) throw std::runtime_error("not an HKLM key: " + line);
      const std::string subkey = path.substr(kRoot.size());
      if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, Wide(subkey).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr) != ERROR_SUCCESS) {
        throw std::runtime_error("cannot create " + path);
      }
      state_->keys.insert(subkey);
      continue;
    }
    if (key == nullptr || line.front() != '"') throw std::runtime_error("bad line: " + line);
    size_t at = 0;
    const std::wstring name = Wide(Quoted(line, at));
    if (at >= line.size() || line[at] != '=') throw std::runtime_error("bad line: " + line);
    ++at;
    if (line.compare(at, 6, "dword:") == 0) {
      const DWORD number = std::strtoul(line.c_str() + at + 6, nullptr, 16);
      ::RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                       sizeof number);
    } else if (line[at] == '"') {
      const std::wstring text = Wide(Quoted(line, at));
      ::RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    } else {
      throw std::runtime_error("unknown value type: " + line);
    }
  }
  close();
}

}  // namespace qm::sinks_test
