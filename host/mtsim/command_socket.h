// The channel command of the host program: "mtsim /SET /CHID n" started while an instance runs
// hands the switch to it over a Unix socket in the runtime folder (owner-only), as MyTheatre's
// command line hands it to the running MyTheatre.
// Protocol: one line "SET CHID <n>\n" in, one line "OK\n" or "ERROR <text>\n" out.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace qm::host {

// Default socket path: the runtime folder of the platform's named objects + "/mtsim.sock".
std::string DefaultCommandSocketPath();

class CommandServer {
 public:
  // handler(chid, error) returns true when the switch was accepted.
  using Handler = std::function<bool(int chid, std::string& error)>;
  CommandServer() = default;
  ~CommandServer();
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  // Fails when another live instance holds the socket.
  bool Start(const std::string& path, Handler handler, std::string& error);
  void Stop();

 private:
  void Serve();
  std::string path_;
  Handler handler_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  std::thread thread_;
};

// Client side: returns 0 when the running instance accepted, else non-zero with a message.
int SendChannelCommand(const std::string& path, int chid, std::string& message);

}  // namespace qm::host
