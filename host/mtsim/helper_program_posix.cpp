/*
 * Finds a helper program next to the running executable, or leaves the lookup to PATH, then runs
 * it and waits for its end.
 */
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include "host/mtsim/helper_program.h"

extern char** environ;

namespace qm::host {

std::string ProgramBesideThisOne(const std::string& name) {
  std::error_code ec;
  // The link gives the executable's real location, independent of the working folder.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto beside = self.parent_path() / name;
    if (std::filesystem::exists(beside)) return beside.string();
  }
  return name;
}

int RunProgramAndWait(const std::vector<std::string>& args) {
  // argv needs writable strings, so it points into this copy, which must outlive the spawn call.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  // The null pointer marks the end of the list.
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

}  // namespace qm::host
