/*
 * Implements the socket facade on Linux file descriptors, keeping addresses and ports in host byte
 * order outside and in network order inside sockaddr_in. Send and Receive turn errno into the
 * facade's codes; a caller told kWouldBlock waits in Poll, where a Waker's eventfd can stand
 * beside the sockets so that another thread ends the wait. Descriptors are created close-on-exec,
 * so a program started by the host does not inherit them. A failed call leaves its reason in
 * errno, which the LastError functions must read before another call overwrites it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "sinks/http/net_socket.h"

namespace qm::http_sink::net {

// Nothing needs starting here, so ok_ keeps its default of true.
NetworkSession::NetworkSession() = default;
NetworkSession::~NetworkSession() = default;

bool ParseIPv4(const std::string& text, uint32_t* address) {
  in_addr parsed{};
  // Only 1 is success: "10.0.0" or a host name gives 0, and *address is left untouched.
  if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  *address = ntohl(parsed.s_addr);
  return true;
}

std::string IPv4Text(uint32_t address) {
  in_addr value{};
  value.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &value, text, sizeof text);
  return text;
}

std::string EndpointText(const Endpoint& endpoint) {
  return IPv4Text(endpoint.address) + ":" + std::to_string(endpoint.port);
}

Socket ListenTcp(const std::string& address, uint16_t port, uint16_t* boundPort,
                 std::string* error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    *error = "\"" + address + "\" is not an IPv4 address";
    return kNoSocket;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::strerror(errno);
    return kNoSocket;
  }
  // SO_REUSEADDR only lets a restarted sink bind while old connections linger in TIME_WAIT; on
  // Linux it does not let two sockets listen on one port (SO_REUSEPORT would, and is not set).
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // The message is built before close, which could change errno.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    *error = errno == EADDRINUSE ? "the port is already in use by another program"
                                 : std::string(std::strerror(errno));
    ::close(fd);
    return kNoSocket;
  }
  // For port 0 the kernel picks a free port, so the real number has to be read back from the
  // socket.
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  *boundPort = ntohs(addr.sin_port);
  return fd;
}

Socket Accept(Socket listener, Endpoint* peer) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  // On Linux an accepted socket does not inherit O_NONBLOCK from the listener. Setting both flags
  // in accept4 also leaves no moment in which another thread's fork and exec could take the
  // descriptor along.
  const int fd = ::accept4(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&addr), &length,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return kNoSocket;
  const int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  peer->address = ntohl(addr.sin_addr.s_addr);
  peer->port = ntohs(addr.sin_port);
  return fd;
}

Socket Connect(uint32_t from, const Endpoint& to) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(from);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_addr.s_addr = htonl(to.address);
  remote.sin_port = htons(to.port);
  // local's port is zero, so bind fixes the source address and leaves the port to the kernel.
  // O_NONBLOCK comes last: set earlier, connect would return EINPROGRESS and be taken for a
  // failure.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    ::close(fd);
    return kNoSocket;
  }
  return fd;
}

uint16_t LocalPort(Socket socket) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  if (::getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

long Send(Socket socket, const void* data, size_t length) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, and so kFailed. The count may
    // be less than length; the caller sends the rest.
    const ssize_t sent =
        ::send(static_cast<int>(socket), data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return static_cast<long>(sent);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
  }
}

long Receive(Socket socket, void* buffer, size_t length) {
  for (;;) {
    const ssize_t got = ::recv(static_cast<int>(socket), buffer, length, MSG_DONTWAIT);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
  }
}

bool PeerGone(Socket socket) {
  pollfd entry = {static_cast<int>(socket), POLLIN | POLLRDHUP, 0};
  // The zero timeout asks for the present state only; no event, or a failed poll, counts as not
  // gone.
  if (::poll(&entry, 1, 0) <= 0) return false;
  if ((entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
  // MSG_PEEK leaves the byte queued for the next Receive; a result of 0 is the end of the stream.
  char byte;
  return (entry.revents & POLLIN) != 0 &&
         ::recv(static_cast<int>(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void ShutdownAndClose(Socket socket) {
  ::shutdown(static_cast<int>(socket), SHUT_WR);
  ::close(static_cast<int>(socket));
}

void Close(Socket socket) {
  // A Waker whose eventfd failed holds -1, which equals kNoSocket, so its destructor passes
  // through here without closing anything.
  if (socket != kNoSocket) ::close(static_cast<int>(socket));
}

int Poll(PollEntry* entries, size_t count, int timeoutMs) {
  std::vector<pollfd> fds(count);
  for (size_t i = 0; i < count; ++i) {
    // poll ignores a negative descriptor, so an entry holding kNoSocket never becomes ready.
    fds[i].fd = static_cast<int>(entries[i].socket);
    // POLLRDHUP: the peer's end shows even while unread data precedes it.
    fds[i].events = static_cast<short>(((entries[i].wanted & kReadable) ? POLLIN | POLLRDHUP : 0) |
                                       ((entries[i].wanted & kWritable) ? POLLOUT : 0));
  }
  int ready;
  do {
    ready = ::poll(fds.data(), fds.size(), timeoutMs);
  } while (ready < 0 && errno == EINTR);
  for (size_t i = 0; i < count; ++i) {
    // At a timeout or an error each entry's ready is set to 0, so no result of an earlier call
    // survives.
    const short got = ready > 0 ? fds[i].revents : 0;
    entries[i].ready = ((got & (POLLIN | POLLRDHUP)) ? kReadable : 0) |
                       ((got & POLLOUT) ? kWritable : 0) |
                       ((got & (POLLHUP | POLLERR | POLLNVAL)) ? kBroken : 0);
  }
  return ready;
}

Waker::Waker() : socket_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Waker::~Waker() { Close(socket_); }

void Waker::Wake() {
  // Adds 1 to the eventfd's counter, which is readable while it is above zero.
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(static_cast<int>(socket_), &one, sizeof one);
}

void Waker::Drain() {
  uint64_t count = 0;
  // One read returns the whole counter and resets it: after three Wakes it yields 3, and the
  // eventfd is no longer readable. With nothing pending, EFD_NONBLOCK makes the read fail instead
  // of wait.
  [[maybe_unused]] const ssize_t got = ::read(static_cast<int>(socket_), &count, sizeof count);
}

std::string LastErrorText() { return std::strerror(errno); }
bool LastErrorIsAddressInUse() { return errno == EADDRINUSE; }
bool LastErrorIsAccessDenied() { return errno == EACCES; }

}  // namespace qm::http_sink::net
