// The stand-in host's tuner: plays one transponder (a TS file) for the tuned service, looped,
// paced in real time by the service's PCR (or as fast as the filters consume with `fast`), and
// delivers through DVBCore: every packet as raw TS (0x4002), the service's program stream (0x4000),
// the complete sections of PID 0x12, the service's PMT packets to a filter on the PMT PID, and
// notification 0x80000101 once the tuning delay has passed. Time stamps, PCR and continuity
// counters continue across the loop, so the stream looks like an endless broadcast.
// Threads: Tune and Stop from any thread (serialised inside); delivery on the tuner's own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "host/mtsim/transponder_info.h"

namespace qm::host {

struct TunerOptions {
  bool fast = false;
  int tuningDelayMs = 300;
  std::size_t rawChunkPackets = 32;  // packets per raw TS buffer
};

class Tuner {
 public:
  // Called on the tuner thread when the switch has completed, before the notification goes
  // out; the host publishes its channel list there.
  using TunedCallback = std::function<void(const TransponderInfo&, const ServiceInfo&)>;

  Tuner(TunerOptions options, TunedCallback onTuned);
  ~Tuner();
  Tuner(const Tuner&) = delete;
  Tuner& operator=(const Tuner&) = delete;

  // Stops what plays and starts the new service; false with a message if the file cannot be read.
  bool Tune(const TransponderInfo& transponder, const ServiceInfo& service, std::string& error);
  void Stop();
  // Number of complete passes over the file since the last Tune (tests).
  uint64_t Loops() const { return loops_.load(); }

 private:
  void Run(TransponderInfo transponder, ServiceInfo service);
  bool WaitStopFor(int ms);

  TunerOptions options_;
  TunedCallback onTuned_;
  std::mutex control_;  // serialises Tune/Stop
  std::mutex waitLock_;
  std::condition_variable waitCv_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> loops_{0};
  std::thread thread_;
};

}  // namespace qm::host
