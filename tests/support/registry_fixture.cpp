#include "tests/support/registry_fixture.h"

#include <atomic>
#include <fstream>
#include <stdexcept>

#include "platform/process/process.h"

namespace qm::test_support {

namespace {

std::filesystem::path MakeTemporaryFolder(const std::string& prefix) {
  static std::atomic<int> serial{0};
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      (prefix + "_" + std::to_string(qm::platform::GetCurrentProcessId()) + "_" +
       std::to_string(serial++));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!std::filesystem::create_directories(dir, ec)) {
    throw std::runtime_error("cannot create " + dir.string() + ": " + ec.message());
  }
  return dir;
}

}  // namespace

RegistryFixture::RegistryFixture(const std::string& prefix) : dir_(MakeTemporaryFolder(prefix)) {
  Attach();
}

RegistryFixture::~RegistryFixture() {
  Detach();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string RegString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

void RegistryFixture::Write(const std::string& body) {
  const std::string text = kHeader + body;
  {
    std::ofstream out(Path(), std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + Path().string());
  }
  Fill(std::vector<std::uint8_t>(text.begin(), text.end()));
}

}  // namespace qm::test_support
