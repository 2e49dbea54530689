// The UDP socket of the sink's discovery responders (HDHomeRun discovery, SSDP): bound with the
// arrival interface of each datagram reported (IP_PKTINFO), so that an answer can name the
// address the asker reached, a receive that returns the datagram with that information, and the
// multicast calls SSDP needs. One facade: udp_socket_posix.cpp (recvmsg, getifaddrs) and
// udp_socket_win.cpp (WSARecvMsg, GetAdaptersAddresses). The caller owns and closes the socket
// (net::Close).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sinks/http/net_socket.h"

namespace qm::http_sink {

// A socket bound to `bindAddress`:`port`; `shared` lets other programs bind the port too (as
// UPnP programs share 1900). kNoSocket with a reason in `error` when it cannot be had.
net::Socket OpenUdpSocket(const std::string& bindAddress, uint16_t port, bool shared,
                          std::string* error);

struct Datagram {
  size_t length = 0;
  net::Endpoint peer;
  int interfaceIndex = 0;    // the interface it arrived on
  std::string localAddress;  // the local address of that interface, dotted
};

// One datagram into `buffer` without waiting; nullopt when none is there.
std::optional<Datagram> ReceiveDatagram(net::Socket socket, uint8_t* buffer, size_t size);

// Sends one datagram; false when it could not be sent.
bool SendDatagram(net::Socket socket, const void* data, size_t length, const net::Endpoint& to);

// A network interface that is up, not loopback and can multicast, with its first IPv4 address.
struct NetworkInterface {
  int index = 0;
  std::string address;  // dotted IPv4
};
// Every such interface; false with a reason in `error` when they cannot be listed.
bool ListMulticastInterfaces(std::vector<NetworkInterface>* interfaces, std::string* error);

// Multicast on `socket`: time to live of what it sends; membership of `group` on an interface;
// the interface its group datagrams leave by. False (with LastErrorText) on failure.
bool SetMulticastTtl(net::Socket socket, int ttl);
bool JoinMulticastGroup(net::Socket socket, const std::string& group, const NetworkInterface& nic);
bool SetMulticastInterface(net::Socket socket, const NetworkInterface& nic);

}  // namespace qm::http_sink
