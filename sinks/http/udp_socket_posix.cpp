#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sinks/http/udp_socket.h"

namespace qm::http_sink {

net::Socket OpenUdpSocket(const std::string& bindAddress, uint16_t port, bool shared,
                          std::string* error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, bindAddress.c_str(), &addr.sin_addr) != 1) {
    *error = "\"" + bindAddress + "\" is not an IPv4 address";
    return net::kNoSocket;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::strerror(errno);
    return net::kNoSocket;
  }
  const int yes = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &yes, sizeof yes);
  if (shared) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *error = errno == EADDRINUSE ? "the port is already in use by another program"
             : errno == EACCES   ? "no permission to use the port"
                                 : std::string(std::strerror(errno));
    ::close(fd);
    return net::kNoSocket;
  }
  return fd;
}

std::optional<Datagram> ReceiveDatagram(net::Socket socket, uint8_t* buffer, size_t size) {
  Datagram datagram;
  sockaddr_in peer{};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  iovec iov{buffer, size};
  msghdr message{};
  message.msg_name = &peer;
  message.msg_namelen = sizeof peer;
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = ::recvmsg(static_cast<int>(socket), &message, MSG_DONTWAIT);
  if (got <= 0) return std::nullopt;
  datagram.length = static_cast<size_t>(got);
  datagram.peer = {ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port)};
  datagram.localAddress = "127.0.0.1";
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      datagram.localAddress = net::IPv4Text(ntohl(info.ipi_spec_dst.s_addr));
      datagram.interfaceIndex = info.ipi_ifindex;
    }
  }
  return datagram;
}

bool SendDatagram(net::Socket socket, const void* data, size_t length, const net::Endpoint& to) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(to.address);
  addr.sin_port = htons(to.port);
  return ::sendto(static_cast<int>(socket), data, length, MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&addr),
                  sizeof addr) == static_cast<ssize_t>(length);
}

bool ListMulticastInterfaces(std::vector<NetworkInterface>* interfaces, std::string* error) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    *error = std::string("cannot list the network interfaces: ") + std::strerror(errno);
    return false;
  }
  interfaces->clear();
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if ((entry->ifa_flags & IFF_MULTICAST) == 0) continue;
    const auto* addr = reinterpret_cast<sockaddr_in*>(entry->ifa_addr);
    const int index = static_cast<int>(::if_nametoindex(entry->ifa_name));
    if (index > 0) interfaces->push_back({index, net::IPv4Text(ntohl(addr->sin_addr.s_addr))});
  }
  ::freeifaddrs(list);
  return true;
}

bool SetMulticastTtl(net::Socket socket, int ttl) {
  return ::setsockopt(static_cast<int>(socket), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) ==
         0;
}

bool JoinMulticastGroup(net::Socket socket, const std::string& group, const NetworkInterface& nic) {
  ip_mreqn membership{};
  ::inet_pton(AF_INET, group.c_str(), &membership.imr_multiaddr);
  ::inet_pton(AF_INET, nic.address.c_str(), &membership.imr_address);
  membership.imr_ifindex = nic.index;
  return ::setsockopt(static_cast<int>(socket), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership,
                      sizeof membership) == 0;
}

bool SetMulticastInterface(net::Socket socket, const NetworkInterface& nic) {
  ip_mreqn via{};
  ::inet_pton(AF_INET, nic.address.c_str(), &via.imr_address);
  via.imr_ifindex = nic.index;
  return ::setsockopt(static_cast<int>(socket), IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) == 0;
}

}  // namespace qm::http_sink
