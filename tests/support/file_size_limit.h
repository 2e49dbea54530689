// FileSizeLimit (tests only): for its scope, writes past `bytes` into any file of the process
// fail with EFBIG (SIGXFSZ is ignored meanwhile), as on a file system that fills up midway.
// Process-wide: tests that use it must not write large files from other threads meanwhile.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace qm::test_support {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    previous_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t previous_ = SIG_DFL;
};

}  // namespace qm::test_support
