/*
 * Runs a small HTTP/1.1 server: one thread accepts connections and gives each a Worker thread that
 * reads one request, calls the handler and closes the socket. Listen must succeed before Start.
 * HttpConnection builds the replies, and its writes go through WriteAll. The Waker in stop_ ties
 * the threads together: its socket is polled in the accept loop, while a request head is read and
 * while a write is blocked, so one Wake ends those waits. Finished workers stay in workers_,
 * guarded by workersLock_, until ReapFinished joins them.
 */
#include "sinks/http/http_server.h"

#include <cstdio>
#include <cstdlib>

namespace qm::http_sink {
namespace {

constexpr int kRequestTimeoutMs = 5000;  // a client must send its request head within this
constexpr int kWriteTimeoutMs = 10000;   // a client that takes no data for this long is gone
constexpr size_t kMaxBodyBytes = 64 * 1024;

// Reads the request head (up to the empty line) and a small body; false when the client sent
// nothing usable in time, closed, or Stop began.
enum class ReadResult { kOk, kClosed, kTooLarge };
ReadResult ReadHead(net::Socket socket, net::Socket stop, std::string& head, std::string& rest) {
  char buffer[4096];
  std::string data;
  for (;;) {
    const size_t end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = data.substr(0, end);
      // One read may bring body bytes along with the head, so they are handed on. With "GET /
      // HTTP/1.1", CRLF CRLF, "ab", end is 14 and rest starts at 18 with "ab".
      rest = data.substr(end + 4);
      return ReadResult::kOk;
    }
    // Tested after the search for the empty line, so data grows past the limit by one read of 4096
    // bytes at most.
    if (data.size() > kMaxRequestHeadBytes) return ReadResult::kTooLarge;
    net::PollEntry entries[2] = {{socket, net::kReadable, 0}, {stop, net::kReadable, 0}};
    const int ready = net::Poll(entries, 2, kRequestTimeoutMs);
    if (ready <= 0 || entries[1].ready != 0) return ReadResult::kClosed;
    const long got = net::Receive(socket, buffer, sizeof buffer);
    // Tested before the failure check below: a wake-up without data means poll again, not a lost
    // client.
    if (got == net::kWouldBlock) continue;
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
    const long sent = net::Send(socket_, data, length);
    // Send may take only part of the data, so the pointer and the remaining length advance
    // together. Each wait for room then gets the full write timeout again.
    if (sent > 0) {
      data += sent;
      length -= static_cast<size_t>(sent);
      continue;
    }
    if (sent == net::kWouldBlock) {
      // The client reads slowly: wait for room, but not past the write timeout or Stop.
      net::PollEntry entries[2] = {{socket_, net::kWritable, 0}, {stopSocket_, net::kReadable, 0}};
      const int ready = net::Poll(entries, 2, kWriteTimeoutMs);
      if (ready <= 0 || entries[1].ready != 0) return false;
      if ((entries[0].ready & net::kBroken) != 0) return false;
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
  // Inserted as it stands, so each extra header must end with its own CRLF; without it the
  // Connection line would run into it.
  head += extraHeaders;
  head += "Connection: close\r\n\r\n";
  if (!WriteAll(head.data(), head.size())) return false;
  // For HEAD, Content-Length still gives the size of the body that is held back.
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
  // An empty chunk must not be written: size 0 is the mark that ends a chunked body, so the client
  // would stop reading there.
  if (length == 0 || headOnly_) return true;
  char size[32];
  // The size goes out in hexadecimal without the CRLFs: 188 bytes are announced as "bc". Sixteen
  // digits, CRLF and the terminator fit into the buffer.
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", length);
  return WriteAll(size, static_cast<size_t>(n)) &&
         WriteAll(reinterpret_cast<const char*>(data), length) && WriteAll("\r\n", 2);
}

bool HttpConnection::EndChunked() { return headOnly_ || WriteAll("0\r\n\r\n", 5); }

bool SocketPeerGone(net::Socket socket) { return net::PeerGone(socket); }

bool HttpConnection::PeerGone() {
  net::PollEntry entry = {socket_, net::kReadable, 0};
  // The timeout 0 only asks for the current state. No event, or a failed poll, counts as a peer
  // that is still there.
  if (net::Poll(&entry, 1, 0) <= 0) return false;
  if ((entry.ready & net::kBroken) != 0) return true;
  if ((entry.ready & net::kReadable) != 0) {
    // Bytes after the request (a client may pipeline); read and ignore them, but 0 is EOF.
    char buffer[512];
    const long got = net::Receive(socket_, buffer, sizeof buffer);
    return got == 0 || got == net::kFailed;
  }
  return false;
}

HttpServer::HttpServer() = default;
HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Listen(const std::string& address, uint16_t port, std::string* error) {
  const net::Socket listener = net::ListenTcp(address, port, &port_, error);
  if (listener == net::kNoSocket) return false;
  auto stop = std::make_unique<net::Waker>();
  if (stop->socket() == net::kNoSocket) {
    *error = "cannot make the server's wake-up socket: " + net::LastErrorText();
    net::Close(listener);
    return false;
  }
  // The members are set only when both sockets exist, so an open listener_ implies a stop_ that
  // Stop can wake.
  listener_ = listener;
  stop_ = std::move(stop);
  return true;
}

void HttpServer::Start(Handler handler) {
  // Stored before the thread starts, because the workers read handler_ without a lock.
  handler_ = std::move(handler);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void HttpServer::Stop() {
  if (listener_ == net::kNoSocket) return;
  stop_->Wake();
  // The acceptor is joined first so that no worker can be added after the final reap. stop_ goes
  // last, as running workers still poll its socket. Without a Start there is no thread to join.
  if (acceptor_.joinable()) acceptor_.join();
  ReapFinished(true);
  net::Close(listener_);
  listener_ = net::kNoSocket;
  stop_.reset();
}

void HttpServer::ReapFinished(bool all) {
  std::list<std::unique_ptr<Worker>> finished;
  {
    std::lock_guard<std::mutex> guard(workersLock_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || (*it)->done.load()) {
        // The iterator must move on before the splice takes effect: the node then belongs to
        // finished, and a later increment would walk that list.
        finished.splice(finished.end(), workers_, it++);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock. With `all` set this waits for handlers that are still running.
  for (auto& worker : finished) worker->thread.join();
}

void HttpServer::AcceptLoop() {
  for (;;) {
    net::PollEntry entries[2] = {{listener_, net::kReadable, 0},
                                 {stop_->socket(), net::kReadable, 0}};
    if (net::Poll(entries, 2, -1) < 0) return;
    if (entries[1].ready != 0) return;
    net::Endpoint peer;
    const net::Socket socket = net::Accept(listener_, &peer);
    if (socket == net::kNoSocket) continue;
    // Must come before the guard below, since ReapFinished takes the same non-recursive mutex. It
    // also keeps finished workers from counting towards the limit.
    ReapFinished(false);
    std::lock_guard<std::mutex> guard(workersLock_);
    if (workers_.size() >= kMaxConnections) {
      // Answered on the accept thread without reading the request. No Worker owns this socket, so
      // it is closed here.
      HttpConnection busy(socket, stop_->socket());
      busy.Respond(503, "text/plain", "Too many connections.\n");
      net::Close(socket);
      continue;
    }
    auto worker = std::make_unique<Worker>();
    // The address stays valid when the unique_ptr moves into the list, and the Worker is destroyed
    // only after its thread is joined.
    Worker* raw = worker.get();
    worker->thread = std::thread(
        [this, socket, remote = net::EndpointText(peer), raw] { Serve(socket, remote, raw); });
    workers_.push_back(std::move(worker));
  }
}

void HttpServer::Serve(net::Socket socket, std::string remote, Worker* worker) {
  const net::Socket stop = stop_->socket();
  HttpConnection connection(socket, stop);
  std::string head;
  std::string rest;
  // kClosed matches none of the branches below: the socket is closed without an answer.
  const ReadResult read = ReadHead(socket, stop, head, rest);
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
      // Body bytes that came with the head count first: with a length of 10 and 4 bytes in rest, 6
      // are still awaited. A timeout or a close ends the wait, and the handler runs all the same.
      size_t have = rest.size();
      char buffer[4096];
      while (have < bodyLength) {
        net::PollEntry entry = {socket, net::kReadable, 0};
        if (net::Poll(&entry, 1, kRequestTimeoutMs) <= 0) break;
        const long got = net::Receive(socket, buffer, sizeof buffer);
        if (got == net::kWouldBlock) continue;
        if (got <= 0) break;
        have += static_cast<size_t>(got);
      }
      connection.set_head_only(request.method == "HEAD");
      handler_(request, connection);
    }
  }
  net::ShutdownAndClose(socket);
  // Set as the last step, so that a reaper that sees it waits only for the thread's exit.
  worker->done.store(true);
}

}  // namespace qm::http_sink
