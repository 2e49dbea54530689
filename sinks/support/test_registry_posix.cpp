#include "platform/registry/scoped_registry_file.h"
#include "sinks/support/test_registry.h"

namespace qm::sinks_test {

struct TestRegistry::State {
  explicit State(const std::string& prefix) : file(prefix) {}
  qm::test_support::ScopedRegistryFile file;
};

TestRegistry::TestRegistry(const std::string& prefix) : state_(std::make_unique<State>(prefix)) {}
TestRegistry::~TestRegistry() = default;

const std::filesystem::path& TestRegistry::Dir() const { return state_->file.Dir(); }

void TestRegistry::Write(const std::string& body) { state_->file.Write(body); }

}  // namespace qm::sinks_test
