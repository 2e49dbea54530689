#include "sinks/http/hdhomerun_discovery.h"

#include <cstring>

#include "sinks/http/hdhomerun_lineup.h"
#include "sinks/http/udp_socket.h"

namespace qm::http_sink {
namespace {

constexpr uint8_t kLongLengthFlag = 0x80;
constexpr size_t kMaxShortLength = 0x7F;

// The check digit table of HDHomeRun device ids.
constexpr std::array<uint8_t, 16> kCheckTable = {0xA, 0x5, 0xF, 0x6, 0x7, 0xC, 0x1, 0xB,
                                                 0x9, 0x2, 0x8, 0xD, 0x4, 0x3, 0xE, 0x0};

uint32_t CheckXor(uint32_t id) {
  uint32_t sum = 0;
  for (int nibble = 7; nibble >= 0; --nibble) {
    const uint32_t digit = (id >> (nibble * 4)) & 0xF;
    sum ^= (nibble % 2 == 1) ? kCheckTable[digit] : digit;
  }
  return sum;
}

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void PutRecord(std::vector<uint8_t>& out, uint8_t tag, const std::vector<uint8_t>& value) {
  out.push_back(tag);
  if (value.size() <= kMaxShortLength) {
    out.push_back(static_cast<uint8_t>(value.size()));
  } else {
    out.push_back(static_cast<uint8_t>((value.size() & 0x7F) | kLongLengthFlag));
    out.push_back(static_cast<uint8_t>(value.size() >> 7));
  }
  out.insert(out.end(), value.begin(), value.end());
}
std::vector<uint8_t> U32Value(uint32_t v) {
  std::vector<uint8_t> bytes;
  PutU32(bytes, v);
  return bytes;
}

std::vector<uint8_t> Seal(uint16_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> frame;
  PutU16(frame, type);
  PutU16(frame, static_cast<uint16_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  const uint32_t crc = DiscoveryCrc32(frame.data(), frame.size());
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<uint8_t>(crc >> shift));
  return frame;
}

// The records of a frame of `type`; nullopt when anything is inconsistent.
std::optional<std::vector<std::pair<uint8_t, std::vector<uint8_t>>>> OpenFrame(const uint8_t* data,
                                                                               size_t length,
                                                                               uint16_t type) {
  if (data == nullptr || length < kFrameHeaderBytes + kFrameCrcBytes) return std::nullopt;
  const uint16_t frameType = static_cast<uint16_t>((data[0] << 8) | data[1]);
  const size_t payloadLength = static_cast<size_t>((data[2] << 8) | data[3]);
  if (frameType != type || kFrameHeaderBytes + payloadLength + kFrameCrcBytes != length) {
    return std::nullopt;
  }
  const size_t crcAt = kFrameHeaderBytes + payloadLength;
  const uint32_t crc = static_cast<uint32_t>(data[crcAt]) |
                       (static_cast<uint32_t>(data[crcAt + 1]) << 8) |
                       (static_cast<uint32_t>(data[crcAt + 2]) << 16) |
                       (static_cast<uint32_t>(data[crcAt + 3]) << 24);
  if (crc != DiscoveryCrc32(data, crcAt)) return std::nullopt;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> records;
  size_t at = kFrameHeaderBytes;
  while (at < crcAt) {
    if (crcAt - at < 2) return std::nullopt;
    const uint8_t tag = data[at++];
    size_t valueLength = data[at++];
    if ((valueLength & kLongLengthFlag) != 0) {
      if (at >= crcAt) return std::nullopt;
      valueLength = (valueLength & 0x7F) | (static_cast<size_t>(data[at++]) << 7);
    }
    if (valueLength > crcAt - at) return std::nullopt;
    records.emplace_back(tag, std::vector<uint8_t>(data + at, data + at + valueLength));
    at += valueLength;
  }
  return records;
}

}  // namespace

uint32_t DiscoveryCrc32(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

bool IsValidDeviceId(uint32_t deviceId) { return CheckXor(deviceId) == 0; }

uint32_t WithCheckDigit(uint32_t base) {
  const uint32_t high = base & 0xFFFFFFF0u;
  return high | CheckXor(high);  // the lowest digit enters the sum as itself
}

std::optional<DiscoverRequest> ParseDiscoverRequest(const uint8_t* data, size_t length) {
  const auto records = OpenFrame(data, length, kDiscoverRequestType);
  if (!records) return std::nullopt;
  DiscoverRequest request;
  for (const auto& [tag, value] : *records) {
    if (value.size() != 4) continue;
    const uint32_t v = (static_cast<uint32_t>(value[0]) << 24) |
                       (static_cast<uint32_t>(value[1]) << 16) |
                       (static_cast<uint32_t>(value[2]) << 8) | value[3];
    if (tag == kTagDeviceType) request.deviceType = v;
    if (tag == kTagDeviceId) request.deviceId = v;
  }
  return request;
}

bool RequestMatches(const DiscoverRequest& request, uint32_t deviceId) {
  return (request.deviceType == kWildcard || request.deviceType == kDeviceTypeTuner) &&
         (request.deviceId == kWildcard || request.deviceId == deviceId);
}

std::vector<uint8_t> BuildDiscoverReply(uint32_t deviceId, int tunerCount,
                                        const std::string& baseUrl, const std::string& deviceAuth) {
  std::vector<uint8_t> payload;
  PutRecord(payload, kTagDeviceType, U32Value(kDeviceTypeTuner));
  PutRecord(payload, kTagDeviceId, U32Value(deviceId));
  PutRecord(payload, kTagTunerCount, {static_cast<uint8_t>(tunerCount)});
  PutRecord(payload, kTagBaseUrl, std::vector<uint8_t>(baseUrl.begin(), baseUrl.end()));
  const std::string lineup = baseUrl + "/lineup.json";
  PutRecord(payload, kTagLineupUrl, std::vector<uint8_t>(lineup.begin(), lineup.end()));
  PutRecord(payload, kTagDeviceAuth, std::vector<uint8_t>(deviceAuth.begin(), deviceAuth.end()));
  return Seal(kDiscoverReplyType, payload);
}

std::vector<uint8_t> BuildDiscoverRequest(uint32_t deviceType, uint32_t deviceId) {
  std::vector<uint8_t> payload;
  PutRecord(payload, kTagDeviceType, U32Value(deviceType));
  PutRecord(payload, kTagDeviceId, U32Value(deviceId));
  return Seal(kDiscoverRequestType, payload);
}

std::optional<std::vector<std::pair<uint8_t, std::vector<uint8_t>>>> ParseDiscoverReply(
    const uint8_t* data, size_t length) {
  return OpenFrame(data, length, kDiscoverReplyType);
}

DiscoveryResponder::~DiscoveryResponder() { Stop(); }

bool DiscoveryResponder::Start(const std::string& bindAddress, uint16_t port, uint32_t deviceId,
                               BaseUrlFor baseUrlFor, std::string* error) {
  const net::Socket socket = OpenUdpSocket(bindAddress, port, false, error);
  if (socket == net::kNoSocket) return false;
  auto stop = std::make_unique<net::Waker>();
  if (stop->socket() == net::kNoSocket) {
    *error = "cannot make the responder's wake-up socket: " + net::LastErrorText();
    net::Close(socket);
    return false;
  }
  socket_ = socket;
  stop_ = std::move(stop);
  deviceId_ = deviceId;
  baseUrlFor_ = std::move(baseUrlFor);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void DiscoveryResponder::Stop() {
  if (socket_ == net::kNoSocket) return;
  stop_->Wake();
  if (thread_.joinable()) thread_.join();
  net::Close(socket_);
  socket_ = net::kNoSocket;
  stop_.reset();
}

void DiscoveryResponder::Run() {
  uint8_t buffer[kMaxDiscoveryPacket];
  for (;;) {
    net::PollEntry entries[2] = {{socket_, net::kReadable, 0},
                                 {stop_->socket(), net::kReadable, 0}};
    if (net::Poll(entries, 2, -1) < 0) return;
    if (entries[1].ready != 0) return;
    const auto datagram = ReceiveDatagram(socket_, buffer, sizeof buffer);
    if (!datagram) continue;
    const auto request = ParseDiscoverRequest(buffer, datagram->length);
    if (!request || !RequestMatches(*request, deviceId_)) continue;
    const std::string base = baseUrlFor_(datagram->localAddress);
    if (base.empty()) continue;
    const auto reply = BuildDiscoverReply(deviceId_, kTunerCount, base, kDeviceAuth);
    SendDatagram(socket_, reply.data(), reply.size(), datagram->peer);
  }
}

}  // namespace qm::http_sink
