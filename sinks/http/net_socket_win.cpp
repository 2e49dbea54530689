// Winsock 2. Sockets are made non-inheritable (WSA_FLAG_NO_HANDLE_INHERIT) so that a program the
// host starts never holds the sink's port; waits go through WSAPoll.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// Winsock before windows.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <vector>

#include "sinks/http/net_socket.h"

namespace qm::http_sink::net {
namespace {

// INVALID_SOCKET has all bits set, so it and kNoSocket (-1) convert into each other unchanged.
SOCKET Native(Socket socket) { return static_cast<SOCKET>(socket); }

// Winsock's send and recv have no per-call MSG_DONTWAIT, so Send, Receive and Drain return without
// waiting only if this mode was set on the socket.
bool SetNonBlocking(SOCKET socket) {
  u_long yes = 1;
  return ::ioctlsocket(socket, FIONBIO, &yes) == 0;
}

std::string ErrorText(int code) {
  char* text = nullptr;
  // With ALLOCATE_BUFFER the function wants the address of the pointer, hence the cast, and
  // allocates the text itself; LocalFree below releases it. IGNORE_INSERTS leaves placeholders
  // such as %1 alone, since no arguments are passed.
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  // A code the system has no text for still gives something to search for, such as "Winsock error
  // 10048".
  std::string out = length > 0 && text != nullptr ? std::string(text, length)
                                                  : "Winsock error " + std::to_string(code);
  if (text != nullptr) ::LocalFree(text);
  // System messages end in a full stop and a line break, which would spoil a longer message:
  // "Access is denied." plus CR LF becomes "Access is denied".
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) {
    out.pop_back();
  }
  return out;
}

}  // namespace

NetworkSession::NetworkSession() {
  WSADATA data{};
  // WSAStartup returns its error code directly; WSAGetLastError cannot be relied on before Winsock
  // has started.
  const int rc = ::WSAStartup(MAKEWORD(2, 2), &data);
  if (rc != 0) {
    ok_ = false;
    error_ = "Winsock 2.2 is not available: " + ErrorText(rc);
  }
}

NetworkSession::~NetworkSession() {
  // Only a successful start is counted by Winsock, so a failed one must not be paired with a
  // cleanup that would end another holder's session.
  if (ok_) ::WSACleanup();
}

bool ParseIPv4(const std::string& text, uint32_t* address) {
  in_addr parsed{};
  // 0 means the text is not a dotted address and -1 an error; both leave *address as it was.
  if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  *address = ntohl(parsed.s_addr);
  return true;
}

std::string IPv4Text(uint32_t address) {
  in_addr value{};
  value.s_addr = htonl(address);
  // Sized for the longest address, 15 characters, and the terminating zero.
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
  const SOCKET socket =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) {
    *error = ErrorText(::WSAGetLastError());
    return kNoSocket;
  }
  // Windows' SO_REUSEADDR would let another program bind the same port and take requests;
  // exclusive use makes a second listener fail, as on Linux.
  const BOOL yes = TRUE;
  ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
  if (::bind(socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(socket, 16) != 0) {
    // Read at once, because closesocket can replace the thread's last error. WSAEACCES gets the
    // same words as WSAEADDRINUSE: bind can answer with it when another socket holds the port
    // exclusively.
    const int code = ::WSAGetLastError();
    *error = code == WSAEADDRINUSE || code == WSAEACCES
                 ? "the port is already in use by another program"
                 : ErrorText(code);
    ::closesocket(socket);
    return kNoSocket;
  }
  // A request for port 0 is bound to a port of the system's choosing, known only from getsockname.
  int length = sizeof addr;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &length);
  *boundPort = ntohs(addr.sin_port);
  return static_cast<Socket>(socket);
}

Socket Accept(Socket listener, Endpoint* peer) {
  sockaddr_in addr{};
  int length = sizeof addr;
  // accept takes no flags, so inheritance and blocking mode are changed on the new socket
  // afterwards.
  const SOCKET socket = ::accept(Native(listener), reinterpret_cast<sockaddr*>(&addr), &length);
  if (socket == INVALID_SOCKET) return kNoSocket;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  // A connection that stays blocking is dropped, since its Send and Receive could hold up the
  // calling thread.
  if (!SetNonBlocking(socket)) {
    ::closesocket(socket);
    return kNoSocket;
  }
  const BOOL yes = TRUE;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
  // The peer is filled in only once the connection is certain to be returned.
  peer->address = ntohl(addr.sin_addr.s_addr);
  peer->port = ntohs(addr.sin_port);
  return static_cast<Socket>(socket);
}

Socket Connect(uint32_t from, const Endpoint& to) {
  const SOCKET socket =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return kNoSocket;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(from);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_addr.s_addr = htonl(to.address);
  remote.sin_port = htons(to.port);
  // The zero port in local lets the system choose one. Non-blocking mode is set after connect,
  // which would otherwise report WSAEWOULDBLOCK and end in the failure branch.
  if (::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(socket, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 ||
      !SetNonBlocking(socket)) {
    ::closesocket(socket);
    return kNoSocket;
  }
  return static_cast<Socket>(socket);
}

uint16_t LocalPort(Socket socket) {
  sockaddr_in addr{};
  int length = sizeof addr;
  // A socket that has not been bound yet makes getsockname fail, which gives 0.
  if (::getsockname(Native(socket), reinterpret_cast<sockaddr*>(&addr), &length) != 0) return 0;
  return ntohs(addr.sin_port);
}

long Send(Socket socket, const void* data, size_t length) {
  // Winsock takes the length as an int. A larger size_t is cut to 2147483647 instead of turning
  // negative in the cast, and the returned count tells the caller how much went out.
  const int chunk = length > INT32_MAX ? INT32_MAX : static_cast<int>(length);
  const int sent = ::send(Native(socket), static_cast<const char*>(data), chunk, 0);
  if (sent != SOCKET_ERROR) return sent;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kFailed;
}

long Receive(Socket socket, void* buffer, size_t length) {
  // Cut to the range of int as in Send; a shorter read is normal for a stream.
  const int chunk = length > INT32_MAX ? INT32_MAX : static_cast<int>(length);
  const int got = ::recv(Native(socket), static_cast<char*>(buffer), chunk, 0);
  if (got != SOCKET_ERROR) return got;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kFailed;
}

bool PeerGone(Socket socket) {
  WSAPOLLFD entry = {Native(socket), POLLRDNORM, 0};
  // Does not wait; a timeout or a failed WSAPoll counts as not gone.
  if (::WSAPoll(&entry, 1, 0) <= 0) return false;
  if ((entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  if ((entry.revents & POLLRDNORM) == 0) return false;
  char byte;
  // Readable can mean data or the end, and the peek tells them apart without consuming anything: 1
  // is waiting data, 0 the end of the stream, and an error other than WSAEWOULDBLOCK a broken
  // connection.
  const int got = ::recv(Native(socket), &byte, 1, MSG_PEEK);
  return got == 0 || (got == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK);
}

void ShutdownAndClose(Socket socket) {
  ::shutdown(Native(socket), SD_SEND);
  ::closesocket(Native(socket));
}

void Close(Socket socket) {
  // Lets ~Waker run after a constructor that returned early.
  if (socket != kNoSocket) ::closesocket(Native(socket));
}

int Poll(PollEntry* entries, size_t count, int timeoutMs) {
  std::vector<WSAPOLLFD> fds(count);
  for (size_t i = 0; i < count; ++i) {
    fds[i].fd = Native(entries[i].socket);
    // WSAPoll refuses flags it does not support (POLLPRI): only the normal-data ones.
    fds[i].events = static_cast<SHORT>(((entries[i].wanted & kReadable) ? POLLRDNORM : 0) |
                                       ((entries[i].wanted & kWritable) ? POLLWRNORM : 0));
  }
  // Unlike poll, this wait is not cut short by signals, so it needs no retry loop.
  const int ready = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs);
  for (size_t i = 0; i < count; ++i) {
    // At a timeout or an error ready becomes 0. A reset that reports POLLERR and POLLHUP gives
    // kReadable | kBroken, 1 | 4 = 5.
    const SHORT got = ready > 0 ? fds[i].revents : 0;
    // A closed or reset peer shows as POLLHUP without POLLRDNORM; the reader sees it readable
    // (its receive returns the end or the error), as on POSIX.
    entries[i].ready = ((got & (POLLRDNORM | POLLHUP)) ? kReadable : 0) |
                       ((got & POLLWRNORM) ? kWritable : 0) |
                       ((got & (POLLHUP | POLLERR | POLLNVAL)) ? kBroken : 0);
  }
  return ready == SOCKET_ERROR ? -1 : ready;
}

Waker::Waker() {
  const SOCKET socket =
      ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  // Any failed step leaves socket_ at kNoSocket, which socket() then shows.
  if (socket == INVALID_SOCKET) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The order below is fixed: bind with port 0 takes a free port, getsockname writes that port
  // into addr, and connect uses addr as the destination. Being connected, the socket also receives
  // datagrams from its own address only.
  int length = sizeof addr;
  // Bound to a free loopback port and connected to itself: Wake sends it one byte.
  if (::bind(socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
      ::connect(socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      !SetNonBlocking(socket)) {
    ::closesocket(socket);
    return;
  }
  socket_ = static_cast<Socket>(socket);
}

Waker::~Waker() { Close(socket_); }

void Waker::Wake() {
  // Each call queues one datagram. One dropped because the receive buffer is full changes nothing,
  // as those already queued keep the socket readable.
  const char one = 1;
  ::send(Native(socket_), &one, 1, 0);
}

void Waker::Drain() {
  char buffer[64];
  // recv takes one datagram at a time, so three Wakes need three reads; the fourth fails with
  // WSAEWOULDBLOCK and ends the loop. On a blocking socket it would hang there.
  while (::recv(Native(socket_), buffer, sizeof buffer, 0) > 0) {
  }
}

// These three read a per-thread value that later Winsock calls may replace, so ask right after the
// failed call.
std::string LastErrorText() { return ErrorText(::WSAGetLastError()); }
bool LastErrorIsAddressInUse() { return ::WSAGetLastError() == WSAEADDRINUSE; }
bool LastErrorIsAccessDenied() { return ::WSAGetLastError() == WSAEACCES; }

}  // namespace qm::http_sink::net
