// The running host: owns the message window, the tuner, the channel command server and the
// loaded plug-in. The main thread runs the message loop, as MyTheatre's window thread does: it
// calls the plug-in's exports, performs channel switches and closes in order on message 3025
// with 0x8F00006F (or SIGINT/SIGTERM): DVBPLGClose while the tuner still delivers, then the
// tuner stops, then the plug-in is unloaded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/mtsim/tuner.h"

namespace qm::host {

struct HostOptions {
  std::string plugin;  // empty: run without a plug-in
  std::vector<std::string> transponders;
  TunerOptions tuner;
  int initialChannel = 1;  // 0: start untuned
  std::string socketPath;
  // Windows code page of the names in the host channel list (MyTheatre shows names in the
  // system's code page); characters it lacks become '?'.
  uint32_t codePage = 28591;
  // Tests: the close command that the plug-in posts (3025 with 0x8F00006F) is ignored, so that
  // only a signal or a kill ends the host, as with a host that hangs.
  bool ignoreCloseCommand = false;
};

// Returns the process exit code.
int RunHost(const HostOptions& options);

// Private message the host posts to itself to switch channel (wParam: channel id).
inline constexpr unsigned kSwitchChannelMessage = 0x8001;
// Private message the signal thread posts to close on SIGINT/SIGTERM.
inline constexpr unsigned kCloseOnSignalMessage = 0x8002;

}  // namespace qm::host
