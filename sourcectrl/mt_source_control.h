// CQMSRVMTSourceControl: source control of MyTheatre. The program, its folder and the time-outs
// come from the registry key given at Init (read anew on each use): "Executable" and
// "ExecutableDir" (strings), "ShutdownTimeout" and "StartupTimeout" (seconds, default 10).
// The program is started with no command line, in its folder, with the caller's environment.
// Threads and locks as in source_control.h.
#pragma once

#include "sourcectrl/source_control.h"

class CQMSRVMTSourceControl : public CQMSRVSourceControl {
 public:
  static constexpr uint32_t kDefaultTimeoutSeconds = 10;

  int32_t StartSourceProcess() override;
  uint32_t GetShutdownTimeout() override;
  uint32_t GetStartupTimeout() override;

 private:
  uint32_t ReadTimeout(const char16_t* valueName);
};
