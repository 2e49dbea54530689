// The request head of an HTTP/1.x request as the sink's server reads it: request line and
// header fields. Parsing is pure (no I/O) so that it can be tested and fuzzed on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::http_sink {

// The request head ends with an empty line; a head longer than this is refused (431).
inline constexpr size_t kMaxRequestHeadBytes = 16 * 1024;

struct HttpRequest {
  std::string method;    // "GET", "POST", "HEAD", ...
  std::string path;      // decoded target path, e.g. "/stream/474000000"
  std::string query;     // the raw text after '?', without it
  int minorVersion = 1;  // HTTP/1.<minorVersion>
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string remote;                                        // "address:port" of the peer

  // The value of the first header field called `name` (lower case), or "" when absent.
  std::string Header(std::string_view name) const;
  // The value of `key` in the query (key=value&...), or "" when absent.
  std::string QueryValue(std::string_view key) const;
};

// Parses `head` (request line and header fields, up to and excluding the empty line).
// false when it is not a well-formed HTTP/1.0 or HTTP/1.1 request head.
bool ParseRequestHead(std::string_view head, HttpRequest& request);

}  // namespace qm::http_sink
