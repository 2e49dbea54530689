/*
 * Carries a channel switch from a second program run to the running one over a Unix socket. Start
 * claims the socket path and launches a thread, which serves one client after another: check the
 * user, read a line, call the handler, write a line back. Stop wakes that thread through a pipe,
 * joins it and only then releases descriptors and path. SendChannelCommand is the other end and
 * turns the answer into an exit code. Both ends build their address and move their lines with the
 * same helpers, so limits on path and line length hold for both.
 */
#include "host/mtsim/command_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ipc/named_object_paths.h"

namespace qm::host {
namespace {

// The structure is zeroed first, and the path must leave room for its terminating zero, which the
// copy of size() + 1 bytes includes. On failure error names the path and addr must not be used.
bool MakeAddress(const std::string& path, sockaddr_un& addr, std::string& error) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    error = "socket path unusable: '" + path + "'";
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// An empty result can mean an empty line, silence, a closed connection or an error. Longer lines
// are cut at 256 characters, which also bounds the reason a client can receive.
std::string ReadLine(int fd, int timeoutMs) {
  std::string line;
  char c;
  while (line.size() < 256) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) break;
    const ssize_t n = read(fd, &c, 1);
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

void WriteAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string DefaultCommandSocketPath() {
  const std::string dir = qm::platform::NamedObjectRuntimeDirectory();
  return dir.empty() ? std::string() : dir + "/mtsim.sock";
}

CommandServer::~CommandServer() { Stop(); }

bool CommandServer::Start(const std::string& path, Handler handler, std::string& error) {
  sockaddr_un addr;
  if (!MakeAddress(path, addr, error)) return false;
  // A socket file left by a crashed instance is taken over; a live one is not.
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    if (connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      close(probe);
      // Nothing has been changed at this point, so the live instance keeps its socket file.
      error = "another mtsim already runs (" + path + ")";
      return false;
    }
    close(probe);
  }
  unlink(path.c_str());
  // The result is tested together with bind below, so that the umask is restored on both outcomes.
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const mode_t old = umask(0077);  // owner-only socket
  const bool bound =
      listenFd_ >= 0 && bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  umask(old);
  if (!bound || listen(listenFd_, 8) != 0) {
    error = "cannot listen on " + path + ": " + std::strerror(errno);
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  // The pipe lets Stop interrupt a poll that has no timeout.
  if (pipe2(wakeFd_, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  path_ = path;
  handler_ = std::move(handler);
  // Started last: Serve uses the descriptors and the handler at once. The thread holds this, which
  // the destructor respects by joining it through Stop.
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void CommandServer::Stop() {
  if (!thread_.joinable()) return;
  const char c = 'q';
  (void)!write(wakeFd_[1], &c, 1);
  // A command already in the handler finishes before this returns, so the handler must not wait
  // for the thread that calls Stop.
  thread_.join();
  close(listenFd_);
  close(wakeFd_[0]);
  close(wakeFd_[1]);
  listenFd_ = wakeFd_[0] = wakeFd_[1] = -1;
  unlink(path_.c_str());
}

void CommandServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the listening socket, so a stop request wins over a waiting client.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Only the same user may switch channels.
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies the peer's user id, and it is checked before any of the client's text is
    // read.
    if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
      WriteAll(client, "ERROR permission denied\n");
      close(client);
      continue;
    }
    const std::string line = ReadLine(client, 2000);
    int chid = 0;
    std::string reply;
    if (std::sscanf(line.c_str(), "SET CHID %d", &chid) == 1) {
      std::string error;
      // The handler runs on this thread, so further clients wait in the listen queue until it
      // returns.
      reply = handler_(chid, error) ? "OK\n" : "ERROR " + error + "\n";
    } else {
      reply = "ERROR malformed command '" + line + "'\n";
    }
    WriteAll(client, reply);
    close(client);
  }
}

int SendChannelCommand(const std::string& path, int chid, std::string& message) {
  sockaddr_un addr;
  if (!MakeAddress(path, addr, message)) return 2;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    message = "no running mtsim to hand the channel switch to (" + path + ")";
    if (fd >= 0) close(fd);
    return 3;
  }
  // The newline is needed: without it the server would wait for more until its timeout.
  WriteAll(fd, "SET CHID " + std::to_string(chid) + "\n");
  const std::string reply = ReadLine(fd, 5000);
  close(fd);
  if (reply == "OK") {
    message = "channel " + std::to_string(chid) + " handed to the running mtsim";
    return 0;
  }
  message = reply.rfind("ERROR ", 0) == 0 ? reply.substr(6) : "no answer from the running mtsim";
  return 1;
}

}  // namespace qm::host
