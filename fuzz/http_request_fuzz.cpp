// The HTTP sink's request head parser on arbitrary bytes: it must never read out of bounds,
// and a head it accepts must have a method and a path starting with '/'.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sinks/http/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qm::http_sink::HttpRequest request;
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  if (qm::http_sink::ParseRequestHead(head, request)) {
    if (request.method.empty() || request.path.empty() || request.path[0] != '/') std::abort();
    (void)request.QueryValue("scan");
    (void)request.Header("host");
  }
  return 0;
}
