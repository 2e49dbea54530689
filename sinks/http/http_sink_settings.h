// The HTTP sink's settings, read from its registry key at Start (values and defaults are
// listed in the README). A value that cannot be used is reported (log and stderr) and its
// default is taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace qm::http_sink {

inline constexpr char kDefaultAddress[] = "127.0.0.1";
inline constexpr uint16_t kDefaultPort = 8089;
inline constexpr char kDefaultFriendlyName[] = "Quillmarsh";
// How long a released channel stays tuned, so that a player probing a URL costs one change.
inline constexpr std::chrono::milliseconds kDefaultLinger{2000};

struct HttpSinkSettings {
  std::string address = kDefaultAddress;              // "Address"
  uint16_t port = kDefaultPort;                       // "Port"
  uint32_t deviceId = 0;                              // "DeviceID": 8 hex digits
  std::string friendlyName = kDefaultFriendlyName;    // "FriendlyName"
  bool discovery = true;                              // "Discovery": 0 switches the UDP answer off
  uint16_t discoveryPort = 65001;                     // "DiscoveryPort"
  bool ssdp = true;                                   // "SSDP": 0 switches the UPnP answer off
  uint16_t ssdpPort = 1900;                           // "SSDPPort"
  std::chrono::milliseconds linger = kDefaultLinger;  // "Linger": ms a released channel stays
};

// The default device id: a fixed id with a valid check digit.
uint32_t DefaultDeviceId();

HttpSinkSettings ReadHttpSinkSettings(const std::u16string& key,
                                      const std::function<void(const std::string&)>& problem);

// The folder of the plug-in's listing files (EPG\EPGListingsDir, one trailing backslash
// removed, as a native path); "" when not set.
std::string ReadListingsDir();

}  // namespace qm::http_sink
