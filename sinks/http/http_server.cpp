#include "sinks/http/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm::http_sink {
namespace {

constexpr int kRequestTimeoutMs = 5000;  // a client must send its request head within this
constexpr int kWriteTimeoutMs = 10000;   // a client that takes no data for this long is gone
constexpr size_t kMaxBodyBytes = 64 * 1024;

std::string PeerText(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

// Reads the request head (up to the empty line) and a small body; false when the client sent
// nothing usable in time, closed, or Stop began.
enum class ReadResult { kOk, kClosed, kTooLarge };
ReadResult ReadHead(int fd, int stopFd, std::string& head, std::string& rest) {
  char buffer[4096];
  std::string data;
  for (;;) {
    const size_t end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = data.substr(0, end);
      rest = data.substr(end + 4);
      return ReadResult::kOk;
    }
    if (data.size() > kMaxRequestHeadBytes) return ReadResult::kTooLarge;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, kRequestTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || fds[1].revents != 0) return ReadResult::kClosed;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return ReadResult::kClosed;
    data.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

bool HttpConnection::WriteAll(const char* data, size_t length) {
  while (length > 0) {
    const ssize_t sent = ::send(fd_, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      data += sent;
      length -= static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The client reads slowly: wait for room, but not past the write timeout or Stop.
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, kWriteTimeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || fds[1].revents != 0) return false;
      if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool HttpConnection::Respond(int status, std::string_view contentType, std::string_view body,
                             std::string_view extraHeaders) {
  std::string head =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(ReasonPhrase(status)) + "\r\n";
  head += "Content-Type: " + std::string(contentType) + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += extraHeaders;
  head += "Connection: close\r\n\r\n";
  if (!WriteAll(head.data(), head.size())) return false;
  return headOnly_ || WriteAll(body.data(), body.size());
}

bool HttpConnection::BeginChunked(int status, std::string_view contentType) {
  std::string head =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(ReasonPhrase(status)) + "\r\n";
  head += "Content-Type: " + std::string(contentType) + "\r\n";
  head += headOnly_ ? "Connection: close\r\n\r\n"
                    : "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  return WriteAll(head.data(), head.size());
}

bool HttpConnection::WriteChunk(const uint8_t* data, size_t length) {
  if (length == 0 || headOnly_) return true;
  char size[32];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", length);
  return WriteAll(size, static_cast<size_t>(n)) &&
         WriteAll(reinterpret_cast<const char*>(data), length) && WriteAll("\r\n", 2);
}

bool HttpConnection::EndChunked() { return headOnly_ || WriteAll("0\r\n\r\n", 5); }

bool SocketPeerGone(int fd) {
  pollfd entry = {fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&entry, 1, 0) <= 0) return false;
  if ((entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
  char byte;
  return (entry.revents & POLLIN) != 0 && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

bool HttpConnection::PeerGone() {
  pollfd fd = {fd_, POLLIN | POLLRDHUP, 0};
  if (::poll(&fd, 1, 0) <= 0) return false;
  if ((fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
  if ((fd.revents & POLLIN) != 0) {
    // Bytes after the request (a client may pipeline); read and ignore them, but 0 is EOF.
    char buffer[512];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
  }
  return false;
}

HttpServer::HttpServer() = default;
HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Listen(const std::string& address, uint16_t port, std::string* error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    *error = "\"" + address + "\" is not an IPv4 address";
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  // SO_REUSEADDR only lets a restarted sink bind while old connections linger in TIME_WAIT; on
  // Linux it does not let two sockets listen on one port (SO_REUSEPORT would, and is not set).
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    *error = errno == EADDRINUSE ? "the port is already in use by another program"
                                 : std::string(std::strerror(errno));
    ::close(fd);
    return false;
  }
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  port_ = ntohs(addr.sin_port);
  listenFd_ = fd;
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return true;
}

void HttpServer::Start(Handler handler) {
  handler_ = std::move(handler);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void HttpServer::Stop() {
  if (listenFd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(stopFd_, &one, sizeof one);
  if (acceptor_.joinable()) acceptor_.join();
  ReapFinished(true);
  ::close(listenFd_);
  ::close(stopFd_);
  listenFd_ = -1;
  stopFd_ = -1;
}

void HttpServer::ReapFinished(bool all) {
  std::list<std::unique_ptr<Worker>> finished;
  {
    std::lock_guard<std::mutex> guard(workersLock_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || (*it)->done.load()) {
        finished.splice(finished.end(), workers_, it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& worker : finished) worker->thread.join();
}

void HttpServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    ReapFinished(false);
    std::lock_guard<std::mutex> guard(workersLock_);
    if (workers_.size() >= kMaxConnections) {
      HttpConnection busy(fd, stopFd_);
      busy.Respond(503, "text/plain", "Too many connections.\n");
      ::close(fd);
      continue;
    }
    auto worker = std::make_unique<Worker>();
    Worker* raw = worker.get();
    worker->thread =
        std::thread([this, fd, remote = PeerText(peer), raw] { Serve(fd, remote, raw); });
    workers_.push_back(std::move(worker));
  }
}

void HttpServer::Serve(int fd, std::string remote, Worker* worker) {
  HttpConnection connection(fd, stopFd_);
  std::string head;
  std::string rest;
  const ReadResult read = ReadHead(fd, stopFd_, head, rest);
  HttpRequest request;
  if (read == ReadResult::kTooLarge) {
    connection.Respond(431, "text/plain", "The request head is too large.\n");
  } else if (read == ReadResult::kOk && !ParseRequestHead(head, request)) {
    connection.Respond(400, "text/plain", "Malformed request.\n");
  } else if (read == ReadResult::kOk) {
    request.remote = std::move(remote);
    // A body is not used by any endpoint; a short one is read so the response is not reset.
    const std::string lengthText = request.Header("content-length");
    const size_t bodyLength =
        lengthText.empty() ? 0 : std::strtoul(lengthText.c_str(), nullptr, 10);
    if (bodyLength > kMaxBodyBytes || !request.Header("transfer-encoding").empty()) {
      connection.Respond(400, "text/plain", "Request bodies are not accepted.\n");
    } else {
      size_t have = rest.size();
      char buffer[4096];
      while (have < bodyLength) {
        pollfd fds[1] = {{fd, POLLIN, 0}};
        if (::poll(fds, 1, kRequestTimeoutMs) <= 0) break;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        have += static_cast<size_t>(got);
      }
      connection.set_head_only(request.method == "HEAD");
      handler_(request, connection);
    }
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
  worker->done.store(true);
}

}  // namespace qm::http_sink
