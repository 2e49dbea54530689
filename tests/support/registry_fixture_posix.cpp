// Linux: the registry export file named by QUILLMARSH_REGISTRY.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <stdexcept>

#include "platform/process/environment.h"
#include "platform/registry/registry.h"
#include "tests/support/registry_fixture.h"

namespace qm::test_support {

void RegistryFixture::Attach() {
  qm::platform::SetEnvironmentVariable(qm::platform::kRegistryFileVariable, Path().string());
}

void RegistryFixture::Detach() noexcept {
  qm::platform::UnsetEnvironmentVariable(qm::platform::kRegistryFileVariable);
}

// The file is written already; a stamp of its own makes it a new version for the reader even
// where time stamps are coarse.
void RegistryFixture::Fill(const std::vector<std::uint8_t>&) {
  static std::atomic<int64_t> versions{0};
  const int64_t stamp = 2'000'000 + ++versions;
  const struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
  if (::utimensat(AT_FDCWD, Path().c_str(), times, 0) != 0) {
    throw std::runtime_error("cannot stamp " + Path().string());
  }
}

}  // namespace qm::test_support
