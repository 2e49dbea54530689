// Helpers shared by the converter's tests and benchmark: a recording output, a program stream
// pack splitter, a StreamInfo maker and a checker that measures PCR and table intervals of a
// transport stream. Not part of the plug-in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/core/stream_info.h"
#include "plugin/ts/ready_callback.h"

namespace qm::test {

// Collects the converter's output as one transport stream; stuffing requests become null
// packets. Thread-safe (the converter may call from hub and timer threads).
class RecordingOutput : public CQMTSReadyCallback {
 public:
  struct Call {
    bool stuffing;  // OnStuffingReady, else OnDataReady
    int32_t count;  // null packets, or bytes of data
    std::chrono::steady_clock::time_point time;
    size_t offset;  // byte offset in stream() where this call's bytes begin
  };

  int32_t OnDataReady(const uint8_t* data, int32_t length) override;
  int32_t OnStuffingReady(int32_t count) override;

  std::vector<uint8_t> stream() const;
  std::vector<Call> calls() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<uint8_t> stream_;
  std::vector<Call> calls_;
};

// Discards everything; counts bytes (for benchmarks).
class NullOutput : public CQMTSReadyCallback {
 public:
  int32_t OnDataReady(const uint8_t* data, int32_t length) override;
  int32_t OnStuffingReady(int32_t count) override;
  uint64_t bytes = 0;
  uint32_t checksum = 0;
};

// The PID of a 188-byte packet; its PCR in 27 MHz units, or -1 without one.
uint16_t PidOf(const uint8_t* packet);
int64_t PcrOf(const uint8_t* packet);

std::vector<uint8_t> ReadFileBytes(const std::string& path);
bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// Cuts a program stream into packs (each beginning with its 00 00 01 BA header) by walking the
// sub-pack structure; a trailing incomplete sub-pack ends the last pack. Offsets and lengths.
std::vector<std::pair<size_t, size_t>> SplitProgramStreamPacks(const std::vector<uint8_t>& ps);

// A television (videoPid != 0) or radio service with DVB-coded names (0x11 + UTF-16BE).
StreamInfo MakeStreamInfo(uint16_t programNumber, uint16_t pmtPid, uint16_t videoPid,
                          uint16_t audioPid, uint8_t audioStreamType, std::u16string_view service,
                          std::u16string_view provider, uint16_t transportStreamId = 1,
                          uint16_t networkId = 1);

// Clock of the input: for every audio or video PES of a program stream (stream ids 0xBD,
// 0xC0-0xDF, 0xE0-0xEF), in order, the SCR of the pack that carries it (27 MHz units), and
// whether it is video.
struct InputPes {
  int64_t scr;
  bool video;
};
std::vector<InputPes> ProgramStreamPesClock(const std::vector<uint8_t>& ps);
// Largest SCR step between consecutive PES of the input (video only, or all), 27 MHz units.
int64_t LargestPesGap(const std::vector<InputPes>& pes, bool videoOnly);

// Stream time measures of a converted transport stream (27 MHz units).
// PCR intervals come from the PCR fields. A table set's time is the time of the PES it precedes:
// with inputClock, the SCR of the matching input PES (the n-th PES start on pesPids is the n-th
// input PES: the converter keeps their order); without it, the next PCR in the stream.
struct TimingReport {
  size_t packets = 0;
  size_t pcrCount = 0;
  size_t patCount = 0;
  size_t pesCount = 0;
  int64_t maxPcrInterval = 0;
  int64_t minPcrInterval = 0;
  int64_t maxTableInterval = 0;
  int64_t minTableInterval = 0;
  size_t continuityErrors = 0;  // on every PID but the null PID
  std::string Describe() const;
};
TimingReport AnalyzeTiming(const std::vector<uint8_t>& ts, uint16_t pcrPid,
                           const std::vector<uint16_t>& pesPids,
                           const std::vector<InputPes>* inputClock = nullptr);

// Runs a shell command, returns its standard output (and its exit status through *status).
std::string RunCommand(const std::string& command, int* status = nullptr);
bool HaveProgram(const char* name);

}  // namespace qm::test
