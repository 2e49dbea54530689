// The sink's HTTP/1.1 server on the sockets of net_socket.h: one listening socket (bound once: no
// port sharing, so a second instance on the same port fails instead of splitting the requests), one
// thread per connection (at most kMaxConnections; more are answered 503), responses with
// "Connection: close".
//
// Threads: Start launches the accept thread; each connection runs the handler on its own
// thread. Stop stops accepting, wakes connections that wait for a request, and joins every
// thread: handlers that stream must end their streams first (HttpConnection::StopRequested
// tells a waiting handler to end). Start and Stop are called from one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "sinks/http/http_request.h"
#include "sinks/http/net_socket.h"

namespace qm::http_sink {

inline constexpr size_t kMaxConnections = 64;

// One accepted connection, used by its handler thread only.
class HttpConnection {
 public:
  HttpConnection(net::Socket socket, net::Socket stopSocket)
      : socket_(socket), stopSocket_(stopSocket) {}

  net::Socket socket() const { return socket_; }
  net::Socket stopSocket() const { return stopSocket_; }

  // A complete response with a body ("Content-Length"); HEAD requests get the head only.
  bool Respond(int status, std::string_view contentType, std::string_view body,
               std::string_view extraHeaders = {});
  // A chunked response: the head, then chunks, then the last chunk.
  bool BeginChunked(int status, std::string_view contentType);
  bool WriteChunk(const uint8_t* data, size_t length);
  bool EndChunked();

  // Whether the peer has closed its side or reset the connection (checked without waiting).
  bool PeerGone();

  void set_head_only(bool headOnly) { headOnly_ = headOnly; }

 private:
  bool WriteAll(const char* data, size_t length);

  net::Socket socket_;
  net::Socket stopSocket_;
  bool headOnly_ = false;
};

class HttpServer {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpConnection&)>;

  HttpServer();
  ~HttpServer();

  // Binds and listens; false with a reason in `error` (e.g. the port is taken).
  bool Listen(const std::string& address, uint16_t port, std::string* error);
  // The bound port (useful when Listen was given 0).
  uint16_t port() const { return port_; }
  void Start(Handler handler);
  void Stop();

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void AcceptLoop();
  void Serve(net::Socket socket, std::string remote, Worker* worker);
  void ReapFinished(bool all);

  Handler handler_;
  net::Socket listener_ = net::kNoSocket;
  std::unique_ptr<net::Waker> stop_;  // readable once Stop has begun
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex workersLock_;
  std::list<std::unique_ptr<Worker>> workers_;
};

// Whether the peer of a connected socket has closed or reset it; reads nothing.
bool SocketPeerGone(net::Socket socket);

// The reason phrase of a status code the sink uses.
std::string_view ReasonPhrase(int status);

}  // namespace qm::http_sink
