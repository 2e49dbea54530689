// Transport stream as the host delivers it to the HTTP sink: the service catalog reads PATs,
// PMTs and video sequence headers from it and must never read out of bounds, whatever the
// section lengths, descriptor lengths and adaptation fields claim.
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "sinks/http/service_catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qm::http_sink::ServiceCatalog catalog;
  catalog.Observe(data, size);
  // The input may name any multiplex; a radio service has no video codec.
  for (int64_t frequency = 0; frequency <= INT32_MAX; frequency += int64_t{0x400} * 100000) {
    const auto traits = catalog.Of(static_cast<int32_t>(frequency));
    if (traits.radio && !traits.videoCodec.empty()) std::abort();
  }
  return 0;
}
