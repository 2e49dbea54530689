#include "host/mtsim/tuner.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <vector>

#include "host/dvbcore/dvbcore_control.h"
#include "host/mtsim/ps_muxer.h"
#include "host/mtsim/section_assembler.h"
#include "host/mtsim/ts_file.h"
#include "host/mtsim/ts_packet.h"

namespace qm::host {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kPcrWrap = kTimestampWrap * 300;
constexpr uint64_t kLoopGap27 = 27000000 / 25;  // one frame between the end and the next pass
constexpr int kUnpacedChunkMs = 5;              // 32 packets in 5 ms: about 9.6 Mbit/s

// Collects the PES packets of one PID from its TS packets.
class PesCollector {
 public:
  PesCollector(uint16_t pid, PsStreamKind kind) : pid_(pid), kind_(kind) {}
  uint16_t pid() const { return pid_; }

  // Feeds one packet; hands a finished PES packet to done(kind, bytes, length, scr).
  template <class Done>
  void Push(const uint8_t* p, uint64_t clock27, Done&& done) {
    const auto off = TsPayloadOffset(p);
    if (!off) return;
    const int cc = TsContinuity(p);
    if (lastCc_ >= 0 && cc != ((lastCc_ + 1) & 0x0F)) {
      if (cc == lastCc_) return;  // duplicate
      buffer_.clear();            // lost packets: drop the PES in progress
      collecting_ = false;
    }
    lastCc_ = cc;
    if (TsPayloadUnitStart(p)) {
      if (collecting_ && !buffer_.empty()) done(kind_, buffer_.data(), buffer_.size(), scr_);
      buffer_.clear();
      collecting_ = true;
      scr_ = clock27;
    }
    if (!collecting_) return;
    buffer_.insert(buffer_.end(), p + *off, p + kTsPacketSize);
    if (buffer_.size() >= 6) {
      const std::size_t declared = (static_cast<std::size_t>(buffer_[4]) << 8) | buffer_[5];
      if (declared != 0 && buffer_.size() >= declared + 6) {
        done(kind_, buffer_.data(), declared + 6, scr_);
        buffer_.clear();
        collecting_ = false;
      }
    }
  }

 private:
  uint16_t pid_;
  PsStreamKind kind_;
  std::vector<uint8_t> buffer_;
  bool collecting_ = false;
  int lastCc_ = -1;
  uint64_t scr_ = 0;
};

}  // namespace

Tuner::Tuner(TunerOptions options, TunedCallback onTuned)
    : options_(options), onTuned_(std::move(onTuned)) {}

Tuner::~Tuner() { Stop(); }

bool Tuner::WaitStopFor(int ms) {
  std::unique_lock<std::mutex> g(waitLock_);
  return waitCv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return stop_.load(); });
}

void Tuner::Stop() {
  std::lock_guard<std::mutex> c(control_);
  {
    std::lock_guard<std::mutex> g(waitLock_);
    stop_ = true;
  }
  waitCv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Tuner::Tune(const TransponderInfo& transponder, const ServiceInfo& service,
                 std::string& error) {
  TsFileReader probe;
  if (!probe.Open(transponder.path, error)) return false;
  Stop();
  std::lock_guard<std::mutex> c(control_);
  stop_ = false;
  loops_ = 0;
  thread_ = std::thread([this, transponder, service] { Run(transponder, service); });
  return true;
}

void Tuner::Run(TransponderInfo transponder, ServiceInfo service) {
  std::string error;
  TsFileReader reader;
  if (!reader.Open(transponder.path, error)) {
    std::fprintf(stderr, "mtsim: %s\n", error.c_str());
    return;
  }
  if (WaitStopFor(options_.tuningDelayMs)) return;
  if (onTuned_) onTuned_(transponder, service);
  DVBCoreControl& core = DVBCoreControl::Instance();
  core.Notify(QM_DVB_NOTIFY_SWITCH_DONE);

  PsMuxer muxer([&](const uint8_t* pack, std::size_t n) {
    core.Deliver(QM_DVB_FILTER_PROGRAM_STREAM, pack, static_cast<uint32_t>(n));
  });
  // A DVB section filter passes only sections whose CRC_32 holds.
  SectionAssembler eit([&](const uint8_t* s, std::size_t n) {
    if (!SectionCrcHolds(s, n)) return;
    core.Deliver(QM_DVB_PID_EIT, s, static_cast<uint32_t>(n));
  });
  std::vector<PesCollector> collectors;
  if (service.videoPid) collectors.emplace_back(service.videoPid, PsStreamKind::kVideo);
  if (!service.audio.empty()) {
    const AudioTrack& a = service.audio.front();
    collectors.emplace_back(a.pid,
                            a.kind == 2 ? PsStreamKind::kAc3Audio : PsStreamKind::kMpegAudio);
  }
  auto toPs = [&](PsStreamKind kind, const uint8_t* pes, std::size_t n, uint64_t scr) {
    muxer.PushPes(kind, pes, n, scr);
  };

  std::vector<uint8_t> raw(options_.rawChunkPackets * kTsPacketSize);
  std::size_t rawFill = 0;
  auto flushRaw = [&] {
    if (rawFill) core.Deliver(QM_DVB_FILTER_RAW_TS, raw.data(), static_cast<uint32_t>(rawFill));
    rawFill = 0;
  };

  // Timing across loops: offset27 is added to every PCR, offset27/300 to every PTS/DTS.
  uint64_t offset27 = 0;
  bool passHasPcr = false;
  uint64_t firstPcr = 0, lastPcr = 0;  // of this pass, before the offset
  std::optional<uint64_t> clock27;     // service clock, offset applied
  bool paced = false;
  Clock::time_point wallStart;
  uint64_t pcrStart = 0;
  std::array<int16_t, 8192> firstCc, lastCc, ccShift;
  firstCc.fill(-1);
  lastCc.fill(-1);
  ccShift.fill(0);
  bool firstPass = true;

  while (!stop_) {
    const uint8_t* in = reader.Next();
    if (in == nullptr) {  // end of the file: next pass continues the clock
      // A pass without PCR (a capture of tables only) has no clock to continue.
      if (passHasPcr)
        offset27 = (offset27 + (lastPcr + kPcrWrap - firstPcr) % kPcrWrap + kLoopGap27) % kPcrWrap;
      for (std::size_t pid = 0; pid < ccShift.size(); ++pid)
        if (firstCc[pid] >= 0)
          ccShift[pid] = static_cast<int16_t>((lastCc[pid] + 1 - firstCc[pid] + 32) & 0x0F);
      passHasPcr = false;
      firstPass = false;
      ++loops_;
      reader.Rewind();
      continue;
    }
    uint8_t* p = raw.data() + rawFill;
    std::copy(in, in + kTsPacketSize, p);
    const uint16_t pid = TsPid(p);
    if (TsHasPayload(p)) {
      if (firstPass && firstCc[pid] < 0) firstCc[pid] = TsContinuity(p);
      const uint8_t cc = static_cast<uint8_t>((TsContinuity(p) + ccShift[pid]) & 0x0F);
      TsSetContinuity(p, cc);
      lastCc[pid] = static_cast<int16_t>((cc - ccShift[pid] + 16) & 0x0F);
    }
    if (offset27) {
      TsShiftPcr(p, offset27);
      if (TsPayloadUnitStart(p)) {
        if (auto off = TsPayloadOffset(p))
          ShiftPesTimes(p + *off, kTsPacketSize - *off, offset27 / 300);
      }
    }
    rawFill += kTsPacketSize;

    if (pid == service.pcrPid) {
      if (auto pcr = TsReadPcr(in)) {
        if (!passHasPcr) firstPcr = *pcr;
        passHasPcr = true;
        lastPcr = *pcr;
        clock27 = TsReadPcr(p);
        if (!options_.fast) {
          // Real time: this PCR is due at wallStart + (pcr - pcrStart).
          const Clock::time_point now = Clock::now();
          if (!paced) {
            paced = true;
            wallStart = now;
            pcrStart = *clock27;
          }
          const uint64_t ahead27 = (*clock27 + kPcrWrap - pcrStart) % kPcrWrap;
          const auto due = wallStart + std::chrono::microseconds(ahead27 / 27);
          if (due > now + std::chrono::seconds(5) || now > due + std::chrono::seconds(5)) {
            wallStart = now;  // a clock jump in the file: start pacing anew
            pcrStart = *clock27;
          } else if (due > now) {
            flushRaw();
            const int ms = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count());
            if (ms > 0 && WaitStopFor(ms)) break;
          }
        }
      }
    }
    if (pid == service.pmtPid) core.Deliver(service.pmtPid, p, kTsPacketSize);
    if (pid == QM_DVB_PID_EIT) eit.Push(p);
    for (auto& c : collectors)
      if (c.pid() == pid && clock27) c.Push(p, *clock27, toPs);
    if (rawFill == raw.size()) {
      flushRaw();
      // Without a PCR to follow yet, real time is kept at a nominal multiplex rate.
      if (!options_.fast && !paced && WaitStopFor(kUnpacedChunkMs)) break;
    }
  }
  flushRaw();
}

}  // namespace qm::host
