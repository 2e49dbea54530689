#include "sinks/http/ssdp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sinks/http/udp_socket.h"
#include "sinks/http/xml_tree.h"

namespace qm::http_sink {
namespace {

constexpr char kRootDevice[] = "upnp:rootdevice";
constexpr char kSsdpAll[] = "ssdp:all";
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

std::string_view SsdpServer() {
#ifdef _WIN32
  return "Windows/10.0 UPnP/1.0 Quillmarsh/1.0";
#else
  return "Linux/1.0 UPnP/1.0 Quillmarsh/1.0";
#endif
}

std::string DeviceUdn(uint32_t deviceId) {
  // The device id, then a fixed tail ("quillmarsh" in ASCII).
  char text[64];
  std::snprintf(text, sizeof text, "uuid:%08x-7175-696c-6c6d-617273680000", deviceId);
  return text;
}

std::string MakeDeviceXml(const DeviceDescription& device, const std::string& base) {
  XmlElement root("root");
  root.AddAttribute("xmlns", "urn:schemas-upnp-org:device-1-0");
  auto& spec = root.AddChild("specVersion");
  spec.AddChild("major").SetText("1");
  spec.AddChild("minor").SetText("0");
  root.AddChild("URLBase").SetText(base);
  auto& element = root.AddChild("device");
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
  for (const auto& [name, value] : fields) element.AddChild(name).SetText(value);
  return SaveXml(root);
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
         "\r\nEXT:\r\nLOCATION: " + location + "\r\nSERVER: " + std::string(SsdpServer()) +
         "\r\nST: " + target + "\r\nUSN: " + UsnOf(target, udn) + "\r\n\r\n";
}

std::string MakeNotify(const std::string& nt, const std::string& nts, const std::string& udn,
                       const std::string& location) {
  std::string text = "NOTIFY * HTTP/1.1\r\nHOST: " + std::string(kSsdpGroup) + ":" +
                     std::to_string(kSsdpPort) + "\r\n";
  if (nts == "ssdp:alive") {
    text += "CACHE-CONTROL: max-age=" + std::to_string(kSsdpMaxAgeSeconds) +
            "\r\nLOCATION: " + location + "\r\nSERVER: " + std::string(SsdpServer()) + "\r\n";
  }
  return text + "NT: " + nt + "\r\nNTS: " + nts + "\r\nUSN: " + UsnOf(nt, udn) + "\r\n\r\n";
}

SsdpResponder::~SsdpResponder() { Stop(); }

bool SsdpResponder::Start(const std::string& address, uint16_t port, uint32_t deviceId,
                          LocationFor locationFor, std::string* error) {
  const bool any = address == "0.0.0.0";
  std::vector<NetworkInterface> all;
  if (!ListMulticastInterfaces(&all, error)) return false;
  interfaces_.clear();
  for (const NetworkInterface& interface : all) {
    if (any || interface.address == address) interfaces_.push_back(interface);
  }
  if (interfaces_.empty()) {
    *error = any ? "no network interface other than loopback is up"
                 : "no network interface that is up carries " + address;
    return false;
  }

  // UPnP programs share the port: each member of the group gets every packet.
  const net::Socket socket = OpenUdpSocket("0.0.0.0", port, true, error);
  if (socket == net::kNoSocket) return false;
  SetMulticastTtl(socket, kMulticastTtl);
  size_t joined = 0;
  std::string joinError;
  for (const NetworkInterface& interface : interfaces_) {
    if (JoinMulticastGroup(socket, kSsdpGroup, interface)) {
      ++joined;
    } else {
      joinError = net::LastErrorText();
    }
  }
  auto stop = std::make_unique<net::Waker>();
  if (joined == 0 || stop->socket() == net::kNoSocket) {
    *error = joined == 0
                 ? std::string("cannot join the multicast group ") + kSsdpGroup + ": " + joinError
                 : "cannot make the responder's wake-up socket: " + net::LastErrorText();
    net::Close(socket);
    return false;
  }
  socket_ = socket;
  port_ = port;
  stop_ = std::move(stop);
  udn_ = DeviceUdn(deviceId);
  locationFor_ = std::move(locationFor);
  Announce("ssdp:alive");
  thread_ = std::thread([this] { Run(); });
  return true;
}

void SsdpResponder::Stop() {
  if (socket_ == net::kNoSocket) return;
  stop_->Wake();
  if (thread_.joinable()) thread_.join();
  Announce("ssdp:byebye");
  net::Close(socket_);
  socket_ = net::kNoSocket;
  stop_.reset();
}

void SsdpResponder::Announce(const std::string& nts) {
  net::Endpoint group{0, port_};
  net::ParseIPv4(kSsdpGroup, &group.address);
  for (const NetworkInterface& interface : interfaces_) {
    if (!SetMulticastInterface(socket_, interface)) continue;
    const std::string location = locationFor_(interface.address);
    for (const std::string& nt : MatchingTargets(kSsdpAll, udn_)) {
      const std::string text = MakeNotify(nt, nts, udn_, location);
      SendDatagram(socket_, text.data(), text.size(), group);
    }
  }
}

void SsdpResponder::Answer(const uint8_t* data, size_t length, int interfaceIndex,
                           const net::Endpoint& peer) {
  const NetworkInterface* arrived = nullptr;
  for (const NetworkInterface& interface : interfaces_) {
    if (interface.index == interfaceIndex) arrived = &interface;
  }
  if (arrived == nullptr) return;  // not an interface of the configured address
  const auto target = ParseMSearch(std::string_view(reinterpret_cast<const char*>(data), length));
  if (!target) return;
  const std::string location = locationFor_(arrived->address);
  for (const std::string& st : MatchingTargets(*target, udn_)) {
    const std::string text = MakeSearchAnswer(st, udn_, location);
    SendDatagram(socket_, text.data(), text.size(), peer);
  }
}

void SsdpResponder::Run() {
  uint8_t buffer[kMaxSsdpPacket];
  auto nextNotify = std::chrono::steady_clock::now() + kSsdpNotifyInterval;
  for (;;) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        nextNotify - std::chrono::steady_clock::now());
    net::PollEntry entries[2] = {{socket_, net::kReadable, 0},
                                 {stop_->socket(), net::kReadable, 0}};
    const int ready = net::Poll(entries, 2, static_cast<int>(std::max<int64_t>(0, wait.count())));
    if (ready < 0) return;
    if (entries[1].ready != 0) return;
    if (ready == 0) {
      Announce("ssdp:alive");
      nextNotify = std::chrono::steady_clock::now() + kSsdpNotifyInterval;
      continue;
    }
    if (const auto datagram = ReceiveDatagram(socket_, buffer, sizeof buffer)) {
      Answer(buffer, datagram->length, datagram->interfaceIndex, datagram->peer);
    }
  }
}

}  // namespace qm::http_sink
