#include "sinks/http/ssdp.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pugixml.hpp>
#include <sstream>

#include "sinks/http/udp_socket.h"

namespace qm::http_sink {
namespace {

constexpr char kRootDevice[] = "upnp:rootdevice";
constexpr char kSsdpAll[] = "ssdp:all";
constexpr char kServer[] = "Linux/1.0 UPnP/1.0 Quillmarsh/1.0";
constexpr int kMulticastTtl = 2;  // what UPnP devices use: the home network, no further

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string_view Unquote(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text.remove_prefix(1);
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::string DeviceUdn(uint32_t deviceId) {
  // The device id, then a fixed tail ("quillmarsh" in ASCII).
  char text[64];
  std::snprintf(text, sizeof text, "uuid:%08x-7175-696c-6c6d-617273680000", deviceId);
  return text;
}

std::string MakeDeviceXml(const DeviceDescription& device, const std::string& base) {
  pugi::xml_document document;
  auto declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
  auto root = document.append_child("root");
  root.append_attribute("xmlns") = "urn:schemas-upnp-org:device-1-0";
  auto spec = root.append_child("specVersion");
  spec.append_child("major").text() = 1;
  spec.append_child("minor").text() = 0;
  root.append_child("URLBase").text() = base.c_str();
  auto element = root.append_child("device");
  const std::string serial = [&] {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", device.deviceId);
    return std::string(text);
  }();
  const std::pair<const char*, std::string> fields[] = {
      {"deviceType", kMediaServerType},      {"friendlyName", device.friendlyName},
      {"manufacturer", device.manufacturer}, {"modelName", device.modelName},
      {"modelNumber", device.modelNumber},   {"serialNumber", serial},
      {"UDN", DeviceUdn(device.deviceId)},   {"presentationURL", base + "/"},
  };
  for (const auto& [name, value] : fields) element.append_child(name).text() = value.c_str();
  std::ostringstream out;
  document.save(out, "  ", pugi::format_default | pugi::format_no_declaration, pugi::encoding_utf8);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + out.str();
}

std::optional<std::string> ParseMSearch(std::string_view packet) {
  const size_t lineEnd = packet.find("\r\n");
  if (lineEnd == std::string_view::npos) return std::nullopt;
  if (Lower(Trim(packet.substr(0, lineEnd))) != "m-search * http/1.1") return std::nullopt;
  std::optional<std::string> target;
  bool discover = false;
  size_t at = lineEnd + 2;
  while (at < packet.size()) {
    size_t end = packet.find("\r\n", at);
    if (end == std::string_view::npos) end = packet.size();
    const std::string_view line = packet.substr(at, end - at);
    at = end + 2;
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = Lower(Trim(line.substr(0, colon)));
    const std::string_view value = Trim(line.substr(colon + 1));
    if (name == "st") target = std::string(value);
    if (name == "man") discover = Unquote(value) == "ssdp:discover";
  }
  if (!discover || !target || target->empty()) return std::nullopt;
  return target;
}

std::vector<std::string> MatchingTargets(const std::string& target, const std::string& udn) {
  if (target == kSsdpAll) return {kRootDevice, udn, kMediaServerType};
  if (target == kRootDevice || target == udn || target == kMediaServerType) return {target};
  return {};
}

std::string UsnOf(const std::string& target, const std::string& udn) {
  return target == udn ? udn : udn + "::" + target;
}

std::string MakeSearchAnswer(const std::string& target, const std::string& udn,
                             const std::string& location) {
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=" + std::to_string(kSsdpMaxAgeSeconds) +
         "\r\nEXT:\r\nLOCATION: " + location + "\r\nSERVER: " + kServer + "\r\nST: " + target +
         "\r\nUSN: " + UsnOf(target, udn) + "\r\n\r\n";
}

std::string MakeNotify(const std::string& nt, const std::string& nts, const std::string& udn,
                       const std::string& location) {
  std::string text = "NOTIFY * HTTP/1.1\r\nHOST: " + std::string(kSsdpGroup) + ":" +
                     std::to_string(kSsdpPort) + "\r\n";
  if (nts == "ssdp:alive") {
    text += "CACHE-CONTROL: max-age=" + std::to_string(kSsdpMaxAgeSeconds) +
            "\r\nLOCATION: " + location + "\r\nSERVER: " + kServer + "\r\n";
  }
  return text + "NT: " + nt + "\r\nNTS: " + nts + "\r\nUSN: " + UsnOf(nt, udn) + "\r\n\r\n";
}

SsdpResponder::~SsdpResponder() { Stop(); }

bool SsdpResponder::Start(const std::string& address, uint16_t port, uint32_t deviceId,
                          LocationFor locationFor, std::string* error) {
  const bool any = address == "0.0.0.0";
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    *error = std::string("cannot list the network interfaces: ") + std::strerror(errno);
    return false;
  }
  interfaces_.clear();
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if ((entry->ifa_flags & IFF_MULTICAST) == 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text,
                sizeof text);
    if (!any && address != text) continue;
    const int index = static_cast<int>(::if_nametoindex(entry->ifa_name));
    if (index > 0) interfaces_.push_back({index, text});
  }
  ::freeifaddrs(list);
  if (interfaces_.empty()) {
    *error = any ? "no network interface other than loopback is up"
                 : "no network interface that is up carries " + address;
    return false;
  }

  // UPnP programs share the port: each member of the group gets every packet.
  const int fd = OpenUdpSocket("0.0.0.0", port, true, error);
  if (fd < 0) return false;
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &kMulticastTtl, sizeof kMulticastTtl);
  size_t joined = 0;
  for (const Interface& interface : interfaces_) {
    ip_mreqn membership{};
    ::inet_pton(AF_INET, kSsdpGroup, &membership.imr_multiaddr);
    ::inet_pton(AF_INET, interface.address.c_str(), &membership.imr_address);
    membership.imr_ifindex = interface.index;
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0) {
      ++joined;
    }
  }
  if (joined == 0) {
    *error =
        std::string("cannot join the multicast group ") + kSsdpGroup + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  fd_ = fd;
  port_ = port;
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  udn_ = DeviceUdn(deviceId);
  locationFor_ = std::move(locationFor);
  Announce("ssdp:alive");
  thread_ = std::thread([this] { Run(); });
  return true;
}

void SsdpResponder::Stop() {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(stopFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  Announce("ssdp:byebye");
  ::close(fd_);
  ::close(stopFd_);
  fd_ = -1;
  stopFd_ = -1;
}

void SsdpResponder::Announce(const std::string& nts) {
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(port_);
  ::inet_pton(AF_INET, kSsdpGroup, &group.sin_addr);
  for (const Interface& interface : interfaces_) {
    ip_mreqn via{};
    ::inet_pton(AF_INET, interface.address.c_str(), &via.imr_address);
    via.imr_ifindex = interface.index;
    if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0) continue;
    const std::string location = locationFor_(interface.address);
    for (const std::string& nt : MatchingTargets(kSsdpAll, udn_)) {
      const std::string text = MakeNotify(nt, nts, udn_, location);
      ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    }
  }
}

void SsdpResponder::Answer(const uint8_t* data, size_t length, int interfaceIndex,
                           const sockaddr_in& peer) {
  const Interface* arrived = nullptr;
  for (const Interface& interface : interfaces_) {
    if (interface.index == interfaceIndex) arrived = &interface;
  }
  if (arrived == nullptr) return;  // not an interface of the configured address
  const auto target = ParseMSearch(std::string_view(reinterpret_cast<const char*>(data), length));
  if (!target) return;
  const std::string location = locationFor_(arrived->address);
  for (const std::string& st : MatchingTargets(*target, udn_)) {
    const std::string text = MakeSearchAnswer(st, udn_, location);
    ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
             sizeof peer);
  }
}

void SsdpResponder::Run() {
  uint8_t buffer[kMaxSsdpPacket];
  auto nextNotify = std::chrono::steady_clock::now() + kSsdpNotifyInterval;
  for (;;) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        nextNotify - std::chrono::steady_clock::now());
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::max<int64_t>(0, wait.count())));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (ready == 0) {
      Announce("ssdp:alive");
      nextNotify = std::chrono::steady_clock::now() + kSsdpNotifyInterval;
      continue;
    }
    if (const auto datagram = ReceiveDatagram(fd_, buffer, sizeof buffer)) {
      Answer(buffer, datagram->length, datagram->interfaceIndex, datagram->peer);
    }
  }
}

}  // namespace qm::http_sink
