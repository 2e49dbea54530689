#include "sinks/http/udp_socket.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm::http_sink {

int OpenUdpSocket(const std::string& bindAddress, uint16_t port, bool shared, std::string* error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, bindAddress.c_str(), &addr.sin_addr) != 1) {
    *error = "\"" + bindAddress + "\" is not an IPv4 address";
    return -1;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::strerror(errno);
    return -1;
  }
  const int yes = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &yes, sizeof yes);
  if (shared) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *error = errno == EADDRINUSE ? "the port is already in use by another program"
             : errno == EACCES   ? "no permission to use the port"
                                 : std::string(std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<Datagram> ReceiveDatagram(int fd, uint8_t* buffer, size_t size) {
  Datagram datagram;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  iovec iov{buffer, size};
  msghdr message{};
  message.msg_name = &datagram.peer;
  message.msg_namelen = sizeof datagram.peer;
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = ::recvmsg(fd, &message, MSG_DONTWAIT);
  if (got <= 0) return std::nullopt;
  datagram.length = static_cast<size_t>(got);
  datagram.localAddress = "127.0.0.1";
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &info.ipi_spec_dst, text, sizeof text);
      datagram.localAddress = text;
      datagram.interfaceIndex = info.ipi_ifindex;
    }
  }
  return datagram;
}

}  // namespace qm::http_sink
