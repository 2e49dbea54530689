// The UDP socket of the sink's discovery responders (HDHomeRun discovery, SSDP): bound with the
// arrival interface of each datagram reported (IP_PKTINFO), so that an answer can name the
// address the asker reached, and a receive that returns the datagram with that information.
// Plain functions over a file descriptor; the caller owns and closes it.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qm::http_sink {

// A socket bound to `bindAddress`:`port`; `shared` lets other programs bind the port too (as
// UPnP programs share 1900). -1 with a reason in `error` when it cannot be had.
int OpenUdpSocket(const std::string& bindAddress, uint16_t port, bool shared, std::string* error);

struct Datagram {
  size_t length = 0;
  sockaddr_in peer{};
  int interfaceIndex = 0;    // the interface it arrived on
  std::string localAddress;  // the local address of that interface, dotted
};

// One datagram into `buffer` without waiting; nullopt when none is there.
std::optional<Datagram> ReceiveDatagram(int fd, uint8_t* buffer, size_t size);

}  // namespace qm::http_sink
