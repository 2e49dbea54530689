// HDHomeRun discovery packets as they arrive on UDP port 65001: the request parser must never
// read out of bounds, and a request it accepts must survive a rebuild unchanged.
#include <cstdint>
#include <cstdlib>

#include "sinks/http/hdhomerun_discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm::http_sink;
  const auto request = ParseDiscoverRequest(data, size);
  if (request) {
    const auto rebuilt = BuildDiscoverRequest(request->deviceType, request->deviceId);
    const auto again = ParseDiscoverRequest(rebuilt.data(), rebuilt.size());
    if (!again || again->deviceType != request->deviceType ||
        again->deviceId != request->deviceId) {
      std::abort();
    }
  }
  (void)ParseDiscoverReply(data, size);
  return 0;
}
