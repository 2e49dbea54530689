// The socket calls of the sink's servers behind one facade: POSIX sockets in net_socket_posix.cpp,
// Winsock in net_socket_win.cpp. IPv4 only. Connected sockets are non-blocking: a send or
// receive that would wait answers kWouldBlock, and callers wait with Poll.
//
// Threads: every function may be called from any thread; a socket is used by one thread at a
// time, except that Poll, PeerGone and the Waker's Wake may run while another thread sends.
// Winsock needs a NetworkSession alive around every other call (a no-op on POSIX).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qm::http_sink::net {

// A file descriptor on POSIX, a SOCKET (an unsigned pointer-sized handle) on Windows; the
// invalid handle of both is -1 here.
using Socket = intptr_t;
inline constexpr Socket kNoSocket = -1;

// Results of Send and Receive other than a byte count.
inline constexpr long kWouldBlock = -2;
inline constexpr long kFailed = -1;

// Winsock started for as long as the object lives (WSAStartup/WSACleanup, which count their
// calls); never made or destroyed inside DllMain: the sink holds one from QMSRV_DLLGetSinkControl
// to QMSRV_DLLReleaseSinkControl. Nothing on POSIX.
class NetworkSession {
 public:
  NetworkSession();
  ~NetworkSession();
  NetworkSession(const NetworkSession&) = delete;
  NetworkSession& operator=(const NetworkSession&) = delete;
  // Whether the socket calls can be used; false with the reason in error() otherwise.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  bool ok_ = true;
  std::string error_;
};

// An IPv4 address and port, both in host byte order.
struct Endpoint {
  uint32_t address = 0;
  uint16_t port = 0;
};

// Dotted IPv4 text to an address in host byte order; false for anything else.
bool ParseIPv4(const std::string& text, uint32_t* address);
std::string IPv4Text(uint32_t address);
// "a.b.c.d:port"
std::string EndpointText(const Endpoint& endpoint);

// A listening TCP socket on `address`:`port` that no other socket can share (a second listener
// on the port fails instead of splitting the requests); the bound port goes to `boundPort`.
// kNoSocket with a reason in `error` (a port already in use is said in those words).
Socket ListenTcp(const std::string& address, uint16_t port, uint16_t* boundPort,
                 std::string* error);
// The next connection, non-blocking and without send delay; kNoSocket when none could be had.
Socket Accept(Socket listener, Endpoint* peer);

// A blocking connection from `from` (any port) to `to`, then made non-blocking like an accepted
// one (clients of the server, in the tests and tools); kNoSocket when it cannot be made.
Socket Connect(uint32_t from, const Endpoint& to);
// The local port a socket is bound to; 0 when unknown.
uint16_t LocalPort(Socket socket);

// Bytes sent (> 0), kWouldBlock, or kFailed (the peer has gone, or any other error). Never
// raises SIGPIPE.
long Send(Socket socket, const void* data, size_t length);
// Bytes received (> 0), 0 at the peer's end of stream, kWouldBlock, or kFailed.
long Receive(Socket socket, void* buffer, size_t length);
// Whether the peer of a connected socket has closed or reset it; reads nothing, waits not.
bool PeerGone(Socket socket);
// Ends the sending side (the peer reads its end of stream), then closes.
void ShutdownAndClose(Socket socket);
void Close(Socket socket);

// What Poll waits for and reports.
inline constexpr unsigned kReadable = 1;  // data, a connection to accept, or the peer's end
inline constexpr unsigned kWritable = 2;
inline constexpr unsigned kBroken = 4;  // reported only: closed, reset or in error

struct PollEntry {
  Socket socket = kNoSocket;
  unsigned wanted = 0;
  unsigned ready = 0;  // set by Poll
};
// Waits until an entry is ready or `timeoutMs` (-1: no limit) has passed. The number of ready
// entries, 0 at the timeout, -1 on an error (an interrupted wait is resumed).
int Poll(PollEntry* entries, size_t count, int timeoutMs);

// A socket-like handle that another thread makes readable: Poll it beside the sockets a thread
// waits on. An eventfd on POSIX, a loopback UDP socket sending to itself on Windows (Winsock
// cannot poll a pipe or an event). Wake may be called from any thread; it stays readable until
// Drain.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  Socket socket() const { return socket_; }
  void Wake();
  void Drain();

 private:
  Socket socket_ = kNoSocket;
};

// The text of the last socket error of this thread (errno or WSAGetLastError).
std::string LastErrorText();
// Whether the last socket error of this thread says the address is in use, or is forbidden.
bool LastErrorIsAddressInUse();
bool LastErrorIsAccessDenied();

}  // namespace qm::http_sink::net
