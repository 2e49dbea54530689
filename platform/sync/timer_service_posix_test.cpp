// The Linux timer service's own thread at exit: a process that returns from main with a timer
// armed exits normally, not by a signal.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

extern char** environ;

namespace qm::platform {
namespace {

// A process that ends with a timer still armed exits normally: the service thread is stopped at
// exit, not left running into the freed library.
TEST(TimerServicePosixTest, ProcessExitsCleanlyWithATimerArmed) {
  const std::string helper = std::string(QM_BIN_DIR) + "/platform_sys_test_helper";
  char* argv[] = {const_cast<char*>(helper.c_str()), const_cast<char*>("timer-exit"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qm::platform
