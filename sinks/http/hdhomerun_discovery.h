// HDHomeRun discovery over UDP: media centers and hdhomerun_config broadcast a discover
// request to port 65001 and list the devices that answer.
//
// Packet: frame type (2 bytes, big-endian), payload length (2 bytes, big-endian), payload,
// CRC-32 of everything before it (4 bytes, little-endian; the reflected 0xEDB88320 CRC of
// Ethernet and zlib). The payload is tag/length/value records; a length below 128 is one byte,
// a longer one two bytes (low 7 bits with the top bit set, then the rest).
//
// DiscoveryResponder owns the socket and a thread; Start/Stop from one thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sinks/http/net_socket.h"

namespace qm::http_sink {

inline constexpr uint16_t kDiscoveryPort = 65001;
inline constexpr uint16_t kDiscoverRequestType = 0x0002;
inline constexpr uint16_t kDiscoverReplyType = 0x0003;
inline constexpr uint8_t kTagDeviceType = 0x01;
inline constexpr uint8_t kTagDeviceId = 0x02;
inline constexpr uint8_t kTagTunerCount = 0x10;
inline constexpr uint8_t kTagLineupUrl = 0x27;
inline constexpr uint8_t kTagBaseUrl = 0x2A;
inline constexpr uint8_t kTagDeviceAuth = 0x2B;  // text; network tuner clients send it back
inline constexpr uint32_t kDeviceTypeTuner = 0x00000001;
inline constexpr uint32_t kWildcard = 0xFFFFFFFF;
inline constexpr size_t kFrameHeaderBytes = 4;
inline constexpr size_t kFrameCrcBytes = 4;
inline constexpr size_t kMaxDiscoveryPacket = 1460;
static_assert(kFrameHeaderBytes + kFrameCrcBytes < kMaxDiscoveryPacket);

uint32_t DiscoveryCrc32(const uint8_t* data, size_t length);

// Whether a device id carries a valid check digit (hdhomerun_config rejects others).
bool IsValidDeviceId(uint32_t deviceId);
// `base` with its lowest hex digit replaced by the check digit.
uint32_t WithCheckDigit(uint32_t base);

struct DiscoverRequest {
  uint32_t deviceType = kWildcard;  // wildcard when the request names none
  uint32_t deviceId = kWildcard;
};

// A well-formed discover request (type, length, CRC and records all consistent); nullopt else.
std::optional<DiscoverRequest> ParseDiscoverRequest(const uint8_t* data, size_t length);

// Whether a request asks for this device.
bool RequestMatches(const DiscoverRequest& request, uint32_t deviceId);

std::vector<uint8_t> BuildDiscoverReply(uint32_t deviceId, int tunerCount,
                                        const std::string& baseUrl, const std::string& deviceAuth);
std::vector<uint8_t> BuildDiscoverRequest(uint32_t deviceType, uint32_t deviceId);

// A reply's records, for tests and tools: tag -> value bytes; nullopt when not a valid reply.
std::optional<std::vector<std::pair<uint8_t, std::vector<uint8_t>>>> ParseDiscoverReply(
    const uint8_t* data, size_t length);

class DiscoveryResponder {
 public:
  // The base URL to announce, given the local address (dotted) a request arrived at.
  using BaseUrlFor = std::function<std::string(const std::string& localAddress)>;

  ~DiscoveryResponder();
  // Binds UDP `bindAddress`:`port`; false with a reason in `error`.
  bool Start(const std::string& bindAddress, uint16_t port, uint32_t deviceId,
             BaseUrlFor baseUrlFor, std::string* error);
  void Stop();

 private:
  void Run();

  net::Socket socket_ = net::kNoSocket;
  std::unique_ptr<net::Waker> stop_;
  uint32_t deviceId_ = 0;
  BaseUrlFor baseUrlFor_;
  std::thread thread_;
};

}  // namespace qm::http_sink
