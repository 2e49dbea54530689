// CQMTSConverterHubInput: the converter's input from the filter hub. Connect subscribes the
// converter's entry points (ProcessPS, ProcessTS, ProcessEIT) to the hub, so the hub pushes its
// buffers straight into the converter; Disconnect removes the subscriptions. The converter itself
// never talks to the hub, and a test or a benchmark can push buffers into it without one.
// Threads: Connect and Disconnect come from the converter's owner, one at a time. Disconnect
// returns only when no delivery is in flight (the hub's remove operations wait for them).
#pragma once

#include <cstdint>

class CQMTSBDAConverter;
class CQMTSSourceControlBase;

class CQMTSConverterHubInput {
 public:
  // The hub's TS filter values: television wants PAT/PMT-level packets, radio the audio PID.
  static constexpr int32_t kTelevisionFilterValue = 8;
  static constexpr int32_t kRadioFilterValue = 40;

  enum class Feed { kTelevision, kRadio };

  CQMTSConverterHubInput() = default;
  CQMTSConverterHubInput(const CQMTSConverterHubInput&) = delete;
  CQMTSConverterHubInput& operator=(const CQMTSConverterHubInput&) = delete;
  ~CQMTSConverterHubInput();

  // The hub to subscribe to (not owned); null leaves the input without a source.
  void SetHub(CQMTSSourceControlBase* hub) { hub_ = hub; }

  // Television: program stream and transport stream; radio: transport stream only; both: the
  // EIT sections of PID 0x12.
  void Connect(Feed feed, CQMTSBDAConverter* converter);
  void Disconnect();
  bool IsConnected() const { return psFilter_ >= 0 || tsFilter_ >= 0 || sectionFilter_ >= 0; }

 private:
  CQMTSSourceControlBase* hub_ = nullptr;
  int32_t psFilter_ = -1;
  int32_t tsFilter_ = -1;
  int32_t sectionFilter_ = -1;
};
