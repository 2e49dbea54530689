// Turns the PES packets of one service (video, MPEG audio or AC-3) into an MPEG-2 program
// stream, as the host's program stream filter delivers it: each pack is a pack header (SCR taken
// from the service clock), a system header in the first pack, and one PES packet of at most
// 65,535 bytes; longer PES packets are split, the time stamps staying on the first piece. AC-3 is
// carried in private stream 1 with the 4-byte sub-stream header that DVD program streams use
// (sub-stream 0x80, frame count, first access unit pointer). Not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace qm::host {

enum class PsStreamKind { kVideo, kMpegAudio, kAc3Audio };

class PsMuxer {
 public:
  static constexpr std::size_t kPackHeaderSize = 14;
  static constexpr std::size_t kMaxPesPacket = 65535;  // whole PES packet, header included
  static constexpr uint32_t kMuxRate = 25200;          // units of 50 bytes/s: 10.08 Mbit/s

  using Sink = std::function<void(const uint8_t* pack, std::size_t length)>;
  explicit PsMuxer(Sink sink) : sink_(std::move(sink)) {}

  // One complete PES packet as carried in the TS (00 00 01 id ...); scr27 is the service clock
  // (27 MHz) when it began to arrive. Malformed PES packets are dropped.
  void PushPes(PsStreamKind kind, const uint8_t* pes, std::size_t length, uint64_t scr27);
  void Reset();

 private:
  void EmitPack(uint8_t streamId, const uint8_t* optional, std::size_t optionalLength,
                const uint8_t* payload, std::size_t payloadLength, bool ac3);

  Sink sink_;
  std::vector<uint8_t> pack_;
  bool systemHeaderSent_ = false;
  uint64_t nextScr_ = 0;  // 27 MHz; packs never go back in time
  bool haveScr_ = false;
};

// Writes a pack header with the SCR (27 MHz) and mux rate; returns its 14 bytes.
void WritePackHeader(uint8_t* out, uint64_t scr27, uint32_t muxRate);
// Reads the SCR (27 MHz) of a pack header.
uint64_t ReadPackScr(const uint8_t* pack);

}  // namespace qm::host
