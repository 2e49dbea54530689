// The channel command over a Unix socket (command_channel.h).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "host/mtsim/command_channel.h"
#include "host/mtsim/command_reply.h"
#include "platform/ipc/named_object_paths.h"

namespace qm::host {
namespace {

// The length test uses >= because the terminating zero is copied as well: with the 108 bytes
// sun_path has on Linux, 107 characters is the longest path. The empty path that
// DefaultCommandSocketPath gives without a runtime folder is turned down here too.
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

// Reads byte by byte so that it stops exactly at the newline, which is dropped. A timeout, end of
// stream, error or 256 characters also end it, and whatever has arrived is returned, so the caller
// can't tell these cases apart. The timeout starts anew for each byte.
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

// write may take only part of the text, so the loop goes on from what is done. A failure is not
// reported; the other side just sees a short or missing line.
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

// Start fills the fields before it creates the thread and Stop resets the descriptors after
// joining it, so Serve reads them without a lock. wakeFd[0] is polled by Serve, wakeFd[1] is
// written by Stop.
struct CommandServer::Impl {
  void Serve();
  std::string path;
  Handler handler;
  int listenFd = -1;
  int wakeFd[2] = {-1, -1};
  std::thread thread;
};

CommandServer::CommandServer() : impl_(std::make_unique<Impl>()) {}
CommandServer::~CommandServer() { Stop(); }

bool CommandServer::Start(const std::string& path, Handler handler, std::string& error) {
  Impl& s = *impl_;
  sockaddr_un addr;
  if (!MakeAddress(path, addr, error)) return false;
  // A socket file left by a crashed instance is taken over; a live one is not.
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    // A connect succeeds only while some process listens on the path; a leftover file refuses it.
    if (connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      close(probe);
      error = "another mtsim already runs (" + path + ")";
      return false;
    }
    close(probe);
  }
  // bind fails on an existing file, even a dead socket, so the name must be free first.
  unlink(path.c_str());
  s.listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const mode_t old = umask(0077);  // owner-only socket
  const bool bound =
      s.listenFd >= 0 && bind(s.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // The umask belongs to the whole process, so it is restored as soon as bind has created the
  // file.
  umask(old);
  if (!bound || listen(s.listenFd, 8) != 0) {
    // The text is built before close, which may change errno.
    error = "cannot listen on " + path + ": " + std::strerror(errno);
    if (s.listenFd >= 0) close(s.listenFd);
    s.listenFd = -1;
    return false;
  }
  if (pipe2(s.wakeFd, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    close(s.listenFd);
    s.listenFd = -1;
    return false;
  }
  s.path = path;
  s.handler = std::move(handler);
  s.thread = std::thread([&s] { s.Serve(); });
  return true;
}

void CommandServer::Stop() {
  Impl& s = *impl_;
  // A joinable thread marks a running server, so a failed Start or a second Stop ends here.
  if (!s.thread.joinable()) return;
  const char c = 'q';
  (void)!write(s.wakeFd[1], &c, 1);
  // The descriptors may be closed only after the join, since Serve still polls them until then.
  s.thread.join();
  close(s.listenFd);
  close(s.wakeFd[0]);
  close(s.wakeFd[1]);
  s.listenFd = s.wakeFd[0] = s.wakeFd[1] = -1;
  unlink(s.path.c_str());
}

void CommandServer::Impl::Serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int client = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Only the same user may switch channels.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
      WriteAll(client, "ERROR permission denied\n");
      close(client);
      continue;
    }
    const std::string reply = AnswerChannelCommand(ReadLine(client, 2000), handler) + "\n";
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
  WriteAll(fd, ChannelCommandText(chid) + "\n");
  // An empty reply, after 5 seconds of silence or a closed connection, becomes exit code 1.
  const std::string reply = ReadLine(fd, 5000);
  close(fd);
  return ChannelReplyExitCode(reply, chid, message);
}

}  // namespace qm::host
