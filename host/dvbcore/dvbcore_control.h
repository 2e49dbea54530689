// Control side of the stand-in DVBCore library: what the host program (mtsim) and the tests use
// to drive the filters the plug-in added and to see what it did.
// Threads: every function may be called from any thread. Delivery runs the callbacks on the
// calling thread, outside the filter table's lock; DVBDelFilter waits for deliveries of that
// filter in flight on other threads, so no callback runs after it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "quillmarsh/dvbcore.h"

namespace qm::host {

struct FilterInfo {
  uint32_t handle = 0;
  uint32_t kindOrPid = 0;
  uint32_t count = 0;
};

struct SentMessage {
  uint32_t target = 0;
  uint32_t message = 0;
  uint32_t param = 0;
};

// One channel of the host channel list (DVBParams 15104).
struct HostChannel {
  uint16_t programNumber = 0;
  uint16_t pmtPid = 0;
  uint16_t teletextPid = 0;
  std::string serviceName;   // bytes in the host's code page, without the two leading bytes
  std::string providerName;  // likewise
  uint16_t pcrPid = 0;
  uint16_t videoPid = 0;
  uint8_t audioTrack = 0;
  std::vector<uint16_t> audioPids;
  std::vector<uint32_t> audioDescs;  // low 4 bits: kind 0 (MPEG-1), 1 (MPEG-2), 2 (AC-3)
};

struct HostChannelList {
  bool valid = false;
  uint16_t currentIndex = 0;
  uint16_t networkId = 0;
  uint16_t transportStreamId = 0;
  std::vector<HostChannel> channels;  // at most QM_HCL_MAX_RECORDS
};

// Writes the 69,206-byte layout; names are cut to fit their 64-byte fields with a NUL.
void EncodeHostChannelList(const HostChannelList& list, uint8_t* buffer /* QM_HCL_SIZE */);

class DVBCoreControl {
 public:
  static DVBCoreControl& Instance();

  // Delivers bytes to every filter of that kind or PID; returns the number of filters called.
  int Deliver(uint32_t kindOrPid, const uint8_t* data, uint32_t length);
  // Calls every notification filter with (nullptr, code, 0).
  int Notify(uint32_t code);

  void SetChannelList(const HostChannelList& list);
  // Called on every DVBSendFltMsg (after it is recorded); the host program switches channels.
  void SetMessageHandler(std::function<void(const SentMessage&)> handler);
  // Called (outside the table's lock) after every successful DVBAddFilter (tests).
  void SetFilterAddedHook(std::function<void(const FilterInfo&)> hook);
  // When set, DVBAddFilter refuses this kind or PID (returns 0).
  void RefuseFilterKind(uint32_t kindOrPid, bool refuse);

  std::vector<FilterInfo> Filters() const;  // the filters present now
  bool HasFilter(uint32_t kindOrPid) const;
  std::vector<FilterInfo> AddedHistory() const;
  std::vector<FilterInfo> RemovedHistory() const;
  std::vector<SentMessage> SentMessages() const;
  // Forgets filters, history, messages, channel list, handler and refusals (tests).
  void Reset();

  // The library's own entry points.
  uint32_t AddFilter(uint32_t kindOrPid, DVBFilterCallback callback, uint32_t count);
  int32_t DelFilter(uint32_t handle);
  int32_t Params(void* buffer, uint32_t request);
  int32_t SendFltMsg(uint32_t target, uint32_t message, uint32_t param);

 private:
  DVBCoreControl() = default;
  struct Impl;
  Impl& impl() const;
};

}  // namespace qm::host
