// Winsock: the arrival interface through WSARecvMsg's IP_PKTINFO, the interfaces through
// GetAdaptersAddresses (iphlpapi).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// Winsock first, then the headers that build on it.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <iphlpapi.h>
#include <windows.h>
// clang-format on

#include <cstring>

#include "sinks/http/udp_socket.h"

namespace qm::http_sink {
namespace {

SOCKET Native(net::Socket socket) { return static_cast<SOCKET>(socket); }

LPFN_WSARECVMSG RecvMsgFunction(SOCKET socket) {
  GUID id = WSAID_WSARECVMSG;
  LPFN_WSARECVMSG function = nullptr;
  DWORD bytes = 0;
  if (::WSAIoctl(socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &function,
                 sizeof function, &bytes, nullptr, nullptr) != 0) {
    return nullptr;
  }
  return function;
}

}  // namespace

net::Socket OpenUdpSocket(const std::string& bindAddress, uint16_t port, bool shared,
                          std::string* error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, bindAddress.c_str(), &addr.sin_addr) != 1) {
    *error = "\"" + bindAddress + "\" is not an IPv4 address";
    return net::kNoSocket;
  }
  const SOCKET socket =
      ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) {
    *error = net::LastErrorText();
    return net::kNoSocket;
  }
  const BOOL yes = TRUE;
  ::setsockopt(socket, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&yes), sizeof yes);
  // Shared: SO_REUSEADDR is Windows' way for UPnP programs to share 1900. Otherwise exclusive,
  // so that no other program can bind over the sink's port.
  ::setsockopt(socket, SOL_SOCKET, shared ? SO_REUSEADDR : SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&yes), sizeof yes);
  u_long nonBlocking = 1;
  if (::bind(socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) {
    const int code = ::WSAGetLastError();
    *error = code == WSAEADDRINUSE ? "the port is already in use by another program"
             : code == WSAEACCES   ? "no permission to use the port"
                                   : net::LastErrorText();
    ::closesocket(socket);
    return net::kNoSocket;
  }
  return static_cast<net::Socket>(socket);
}

std::optional<Datagram> ReceiveDatagram(net::Socket socket, uint8_t* buffer, size_t size) {
  const LPFN_WSARECVMSG recvMsg = RecvMsgFunction(Native(socket));
  Datagram datagram;
  sockaddr_in peer{};
  datagram.localAddress = "127.0.0.1";
  if (recvMsg == nullptr) {  // no WSARecvMsg: the datagram without its arrival interface
    int length = sizeof peer;
    const int got =
        ::recvfrom(Native(socket), reinterpret_cast<char*>(buffer), static_cast<int>(size), 0,
                   reinterpret_cast<sockaddr*>(&peer), &length);
    if (got <= 0) return std::nullopt;
    datagram.length = static_cast<size_t>(got);
    datagram.peer = {ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port)};
    return datagram;
  }
  alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))] = {};
  WSABUF data{static_cast<ULONG>(size), reinterpret_cast<char*>(buffer)};
  WSAMSG message{};
  message.name = reinterpret_cast<sockaddr*>(&peer);
  message.namelen = sizeof peer;
  message.lpBuffers = &data;
  message.dwBufferCount = 1;
  message.Control = {sizeof control, control};
  DWORD got = 0;
  if (recvMsg(Native(socket), &message, &got, nullptr, nullptr) != 0 || got == 0) {
    return std::nullopt;
  }
  datagram.length = got;
  datagram.peer = {ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port)};
  for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&message); c != nullptr;
       c = WSA_CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      IN_PKTINFO info{};
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
      datagram.localAddress = net::IPv4Text(ntohl(info.ipi_addr.s_addr));
      datagram.interfaceIndex = static_cast<int>(info.ipi_ifindex);
    }
  }
  return datagram;
}

bool SendDatagram(net::Socket socket, const void* data, size_t length, const net::Endpoint& to) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(to.address);
  addr.sin_port = htons(to.port);
  return ::sendto(Native(socket), static_cast<const char*>(data), static_cast<int>(length), 0,
                  reinterpret_cast<const sockaddr*>(&addr),
                  sizeof addr) == static_cast<int>(length);
}

bool ListMulticastInterfaces(std::vector<NetworkInterface>* interfaces, std::string* error) {
  interfaces->clear();
  ULONG bytes = 16 * 1024;
  std::vector<uint8_t> storage;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    storage.resize(bytes);
    rc = ::GetAdaptersAddresses(
        AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(storage.data()), &bytes);
  }
  if (rc == ERROR_NO_DATA) return true;
  if (rc != NO_ERROR) {
    *error = "cannot list the network interfaces (GetAdaptersAddresses error " +
             std::to_string(rc) + ")";
    return false;
  }
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(storage.data()); adapter != nullptr;
       adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp) continue;
    if (adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    if ((adapter->Flags & IP_ADAPTER_NO_MULTICAST) != 0) continue;
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const sockaddr* address = unicast->Address.lpSockaddr;
      if (address == nullptr || address->sa_family != AF_INET) continue;
      const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
      interfaces->push_back(
          {static_cast<int>(adapter->IfIndex), net::IPv4Text(ntohl(ipv4->sin_addr.s_addr))});
      break;
    }
  }
  return true;
}

bool SetMulticastTtl(net::Socket socket, int ttl) {
  const DWORD value = static_cast<DWORD>(ttl);
  return ::setsockopt(Native(socket), IPPROTO_IP, IP_MULTICAST_TTL,
                      reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

bool JoinMulticastGroup(net::Socket socket, const std::string& group, const NetworkInterface& nic) {
  ip_mreq membership{};
  ::inet_pton(AF_INET, group.c_str(), &membership.imr_multiaddr);
  ::inet_pton(AF_INET, nic.address.c_str(), &membership.imr_interface);
  return ::setsockopt(Native(socket), IPPROTO_IP, IP_ADD_MEMBERSHIP,
                      reinterpret_cast<const char*>(&membership), sizeof membership) == 0;
}

bool SetMulticastInterface(net::Socket socket, const NetworkInterface& nic) {
  in_addr via{};
  ::inet_pton(AF_INET, nic.address.c_str(), &via);
  return ::setsockopt(Native(socket), IPPROTO_IP, IP_MULTICAST_IF,
                      reinterpret_cast<const char*>(&via), sizeof via) == 0;
}

}  // namespace qm::http_sink
