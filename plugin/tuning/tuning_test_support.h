// Test doubles for the tuning control: a source (the filter hub with scripted source operations),
// settings with chosen timeouts, and a converter that records its calls.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/lib_settings.h"
#include "common/log_drain_test_support.h"
#include "common/log_writer.h"
#include "platform/sync/manual_reset_event.h"
#include "plugin/core/source_control_base.h"
#include "plugin/ts/processor_base.h"

namespace qm::tuning_test {

using log_test::CountLines;
using log_test::DrainLog;

// Index of the first line equal to text, or -1.
inline int IndexOf(const std::vector<std::u16string>& lines, const std::u16string& text) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == text) return static_cast<int>(i);
  }
  return -1;
}

class FakeSettings : public CQMGELibSettings {
 public:
  uint32_t chChangeTimeout = 1000;
  uint32_t waitForSignalTimeout = 1000;
  uint32_t tunerControlType = 0;
  uint32_t epgParsingEnabled = 0;
  uint32_t epgStartParsingTimeout = 750000;

  uint32_t GetChChangeTimeout() override { return chChangeTimeout; }
  uint32_t GetWaitForSignalTimeout() override { return waitForSignalTimeout; }
  int32_t GetFrequencyMapFile(std::u16string&) override { return 0; }
  uint32_t GetTunerControlType() override { return tunerControlType; }
  uint32_t IsEPGParsingEnabled() override { return epgParsingEnabled; }
  uint32_t GetEPGStartParsingTimeout() override { return epgStartParsingTimeout; }
};

// The hub with scripted source operations.
class FakeSource : public CQMTSSourceControlBase {
 public:
  std::atomic<int32_t> changeResult{1};
  std::atomic<int> changeCalls{0};
  std::atomic<bool> ackOnChange{false};  // acknowledge every accepted change from another thread
  std::function<void()> duringChange;    // runs inside ChangeChannel
  std::atomic<int32_t> streamInfoResult{0};
  std::atomic<int> streamInfoCalls{0};
  StreamInfo info{};
  TuningParams lastRequest{};
  TuningParams current = QMDefaultTuningParams();

  ~FakeSource() override { JoinAcks(); }

  int32_t ChangeChannel(const TuningParams* request) override {
    ++changeCalls;
    lastRequest = *request;
    current = *request;
    if (duringChange) duringChange();
    if (changeResult.load() != 0 && ackOnChange.load()) Acknowledge();
    return changeResult.load();
  }
  int32_t GetStreamInfo(StreamInfo* out) override {
    ++streamInfoCalls;
    if (streamInfoResult.load() == 0) return 0;
    *out = info;
    return 1;
  }
  // Command 2 from another thread, as the host's notification thread sends it.
  void Acknowledge() { SendCommand(kQMCommandChannelChanged); }
  // Any command, from another thread (joined by JoinAcks).
  void SendCommand(int32_t command) {
    std::lock_guard<std::mutex> guard(acksLock_);
    acks_.emplace_back([this, command] {
      // One at a time: the hub drops a command whose delivery finds another one in progress.
      std::lock_guard<std::mutex> deliver(deliverLock_);
      CallAllCMDFilters(command, reinterpret_cast<intptr_t>(&current));
    });
  }
  void JoinAcks() {
    std::vector<std::thread> acks;
    {
      std::lock_guard<std::mutex> guard(acksLock_);
      acks.swap(acks_);
    }
    for (auto& t : acks) t.join();
  }

 private:
  std::mutex acksLock_;
  std::vector<std::thread> acks_;
  std::mutex deliverLock_;
};

// A converter that records its calls. With `deliverWhileStarted` it plays its own delivery
// thread: from Start until Stop it hands one packet after another to the output, and Stop waits
// for that thread, as the real converter waits for deliveries in flight.
class FakeConverter : public CQMTSProcessorBase {
 public:
  struct Counters {
    std::atomic<int> inits{0}, starts{0}, stops{0}, terms{0}, destroyed{0};
    std::atomic<int> delivered{0};
    std::atomic<bool> deliverWhileStarted{false};
    std::function<void()> onStop;  // runs inside Stop (under the stream handler's lock)
    TuningParams startTuning{};
    uint16_t startProgram = 0;
  };
  explicit FakeConverter(Counters* counters) : counters_(counters) {}
  ~FakeConverter() override {
    StopDelivery();
    ++counters_->destroyed;
  }

  int32_t Init(CQMTSReadyCallback* output, CQMTSSourceControlBase* hub) override {
    ++counters_->inits;
    return CQMTSProcessorBase::Init(output, hub);
  }
  void Term() override {
    ++counters_->terms;
    CQMTSProcessorBase::Term();
  }
  int32_t Start(const StreamInfo& streamInfo, const TuningParams& tuning) override {
    counters_->startTuning = tuning;
    counters_->startProgram = streamInfo.programNumber;
    ++counters_->starts;
    if (counters_->deliverWhileStarted.load()) {
      stopDelivery_ = false;
      CQMTSReadyCallback* output = output_;
      delivery_ = std::thread([this, output] {
        uint8_t packet[188] = {0x47, 0x01, 0x00, 0x10};
        while (!stopDelivery_.load()) {
          output->OnDataReady(packet, sizeof packet);
          ++counters_->delivered;
          std::this_thread::yield();
        }
      });
    }
    return 1;
  }
  int32_t Stop() override {
    ++counters_->stops;
    if (counters_->onStop) counters_->onStop();
    StopDelivery();
    return 1;
  }
  CQMTSReadyCallback* Output() const { return output_; }

 private:
  void StopDelivery() {
    stopDelivery_ = true;
    if (delivery_.joinable()) delivery_.join();
  }

  Counters* counters_;
  std::atomic<bool> stopDelivery_{false};
  std::thread delivery_;
};

}  // namespace qm::tuning_test
