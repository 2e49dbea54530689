// EPGServiceInfo and EPGServiceKey: the channel behind a DVB service and the service's identity.
// Plain records, copied freely between the EPG threads.
#pragma once

#include <cstdint>
#include <string>

// The channel a service is shown as: MyTheatre's channel name and the frequency the frequency
// map assigns to it (the number sinks request it by).
struct EPGServiceInfo {
  std::u16string displayName;
  int32_t frequency = 0;
};

// A DVB service: original_network_id, transport_stream_id, service_id (NID, TID, SID in the
// log), compared together.
struct EPGServiceKey {
  uint16_t originalNetworkId = 0;
  uint16_t transportStreamId = 0;
  uint16_t serviceId = 0;

  friend bool operator==(const EPGServiceKey&, const EPGServiceKey&) = default;
};
