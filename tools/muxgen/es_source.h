// Picture and sound for the services: ffmpeg (a child process) encodes lavfi test sources
// (a test pattern and a sine tone) into a small transport stream per service, from which the
// PES packets are taken as they are, with their PTS/DTS. Fixed, bit-exact encoder flags make
// the output depend on the description only; with a cache folder an encoded service is kept
// under a hash of the ffmpeg version and arguments and reused.
// Functions only; MakeServiceMedia runs its children in parallel and waits for all of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/muxgen/mux_description.h"

namespace qm::muxgen {

// ffmpeg numbers the streams of its output from this PID on, in output order.
constexpr uint16_t kFfmpegFirstPid = 0x100;
constexpr size_t kTsPacketSize = 188;
constexpr uint8_t kTsSyncByte = 0x47;

struct Pes {
  std::vector<uint8_t> bytes;  // from the 00 00 01 start code to the end of the payload
  int64_t pts = -1;            // 90 kHz, -1 when absent
  int64_t dts = -1;            // 90 kHz, -1 when absent (then equal to pts)
};

// Elementary streams of one service: television has video first, then its audio in
// description order; radio has its audio only.
using ServiceMedia = std::vector<std::vector<Pes>>;

struct FfmpegOptions {
  std::string ffmpeg = "ffmpeg";
  std::string cache_dir;  // empty: encode into a temporary folder and forget
};

// Arguments after the program name; the last one is the output path.
std::vector<std::string> FfmpegArguments(const MuxDescription& mux, const ServiceDesc& service,
                                         const std::string& output);

// PES packets of ffmpeg's PIDs kFfmpegFirstPid .. +streams-1, in stream order.
std::optional<ServiceMedia> ExtractPes(const std::vector<uint8_t>& ts, size_t streams,
                                       std::string* error);

// One ServiceMedia per service of `mux`, in order.
std::optional<std::vector<ServiceMedia>> MakeServiceMedia(const MuxDescription& mux,
                                                          const FfmpegOptions& options,
                                                          std::string* error);

// Reads or rewrites the 33-bit PTS/DTS fields of a PES header in place.
bool ReadPesTimestamps(const std::vector<uint8_t>& pes, int64_t* pts, int64_t* dts);
void ShiftPesTimestamps(Pes* pes, int64_t delta);

}  // namespace qm::muxgen
