// UPnP discovery (SSDP) and the device description, so that media centers that look for
// network tuners by UPnP (Plex among them) find the sink as well as by HDHomeRun discovery.
//
// The device is a urn:schemas-upnp-org:device:MediaServer:1 whose description is
// <base>/device.xml. SsdpResponder answers M-SEARCH requests on UDP 1900 (multicast group
// 239.255.255.250) for ssdp:all, upnp:rootdevice, the device's uuid and the MediaServer type,
// with LOCATION on the address of the interface the request came in on; it announces the
// device with NOTIFY ssdp:alive at Start and every kSsdpNotifyInterval, and ssdp:byebye at
// Stop. It works only on the interfaces that carry the configured address (all of them for
// 0.0.0.0) and never on loopback ones.
//
// Threads: Start/Stop from one thread; the responder's own thread answers and announces.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sinks/http/udp_socket.h"

namespace qm::http_sink {

inline constexpr char kSsdpGroup[] = "239.255.255.250";
inline constexpr uint16_t kSsdpPort = 1900;
inline constexpr char kMediaServerType[] = "urn:schemas-upnp-org:device:MediaServer:1";
inline constexpr int kSsdpMaxAgeSeconds = 1800;
inline constexpr std::chrono::seconds kSsdpNotifyInterval{600};  // well within the max-age
inline constexpr size_t kMaxSsdpPacket = 1500;
static_assert(kSsdpNotifyInterval.count() * 2 < kSsdpMaxAgeSeconds);

// The SERVER header's value: the operating system, the UPnP version and the product.
std::string_view SsdpServer();

// The device's UDN, "uuid:..." in the 8-4-4-4-12 form, made from the device id alone so that
// it stays the same across restarts.
std::string DeviceUdn(uint32_t deviceId);

struct DeviceDescription {
  uint32_t deviceId = 0;
  std::string friendlyName;
  std::string manufacturer;
  std::string modelName;
  std::string modelNumber;
};

// /device.xml: the UPnP device description (written by xml_tree.h).
std::string MakeDeviceXml(const DeviceDescription& device, const std::string& base);

// An M-SEARCH request's search target; nullopt for anything else (NOTIFY, answers, a request
// without MAN "ssdp:discover").
std::optional<std::string> ParseMSearch(std::string_view packet);

// The search targets this device answers for `target` (several for ssdp:all; none when it
// does not match).
std::vector<std::string> MatchingTargets(const std::string& target, const std::string& udn);

// The USN of `target` for the device `udn`.
std::string UsnOf(const std::string& target, const std::string& udn);

std::string MakeSearchAnswer(const std::string& target, const std::string& udn,
                             const std::string& location);
// nts: "ssdp:alive" or "ssdp:byebye" (which carries no LOCATION).
std::string MakeNotify(const std::string& nt, const std::string& nts, const std::string& udn,
                       const std::string& location);

class SsdpResponder {
 public:
  // The description URL to announce, given the local address (dotted) of an interface.
  using LocationFor = std::function<std::string(const std::string& localAddress)>;

  ~SsdpResponder();
  // Binds UDP `port` (shared with other UPnP programs) and joins the group on the interfaces
  // of `address` (all non-loopback interfaces for 0.0.0.0); false with a reason in `error`
  // (the port cannot be had, no interface carries the address). Announcements go to the group
  // on the same port.
  bool Start(const std::string& address, uint16_t port, uint32_t deviceId, LocationFor locationFor,
             std::string* error);
  // Sends ssdp:byebye and ends the thread.
  void Stop();

 private:
  void Run();
  void Announce(const std::string& nts);
  void Answer(const uint8_t* data, size_t length, int interfaceIndex, const net::Endpoint& peer);

  net::Socket socket_ = net::kNoSocket;
  std::unique_ptr<net::Waker> stop_;
  uint16_t port_ = kSsdpPort;
  std::string udn_;
  LocationFor locationFor_;
  std::vector<NetworkInterface> interfaces_;
  std::thread thread_;
};

}  // namespace qm::http_sink
