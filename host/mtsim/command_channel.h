// The channel command of the host program: "mtsim /SET /CHID n" started while an instance runs
// hands the switch to it, as MyTheatre's command line hands it to the running MyTheatre.
// The address names the running instance:
//   Linux:   a Unix socket in the runtime folder (owner-only); one line "SET CHID <n>\n" in, one
//            line "OK\n" or "ERROR <text>\n" out; only the same user is served.
//   Windows: the title of a message-only window of class "QuillmarshMtsimCommand", found with
//            FindWindowExW; the command goes in a WM_COPYDATA ("SET CHID <n>") whose wParam is
//            the sender's own message-only window, and the answer ("OK" or "ERROR <text>") comes
//            back to that window in a WM_COPYDATA sent while the sender still waits. Window
//            messages reach only the windows of the sender's own desktop session.
// The server answers on a thread of its own; the handler runs there, one command at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace qm::host {

// The default address: on Linux the runtime folder of the platform's named objects +
// "/mtsim.sock", on Windows the window title "Quillmarsh mtsim".
std::string DefaultCommandSocketPath();

class CommandServer {
 public:
  // handler(chid, error) returns true when the switch was accepted.
  using Handler = std::function<bool(int chid, std::string& error)>;
  CommandServer();
  ~CommandServer();
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  // Fails when another live instance holds the address.
  bool Start(const std::string& address, Handler handler, std::string& error);
  // Stops serving and releases the address; idempotent.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Client side. Exit codes as the program returns them: 0 the running instance accepted, 1 it
// refused (message: its reason) or did not answer, 2 the address is unusable, 3 no instance runs.
int SendChannelCommand(const std::string& address, int chid, std::string& message);

}  // namespace qm::host
