/*
 * Keeps one process-wide table of filters and hands data to their callbacks, with a single mutex
 * guarding the shared state. Deliver takes a snapshot of the matching entries under the lock, then
 * runs each callback without it, marking the entry as in flight on its thread. DelFilter unlinks
 * an entry and waits until the marks of other threads are gone. Channel list requests copy the
 * stored list under the lock and encode the copy at fixed offsets in the caller's buffer.
 */
#include "host/dvbcore/dvbcore_control.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

namespace qm::host {
namespace {

// Stores the low byte first whatever the machine's byte order: 0x1234 becomes 34 12.
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The host keeps its own two leading bytes before a name's text.
constexpr uint8_t kNamePrefix[QM_HCR_NAME_PREFIX] = {0x20, 0x20};

// In a 64-byte field with a 2-byte prefix, room is 64 - 2 - 1 = 61: an 80-byte name keeps its
// first 61 bytes and the NUL lands at index 63. The cut counts bytes, not characters.
void PutName(uint8_t* field, const std::string& text) {
  std::memcpy(field, kNamePrefix, QM_HCR_NAME_PREFIX);
  const std::size_t room = QM_HCR_NAME_SIZE - QM_HCR_NAME_PREFIX - 1;
  const std::size_t n = std::min(room, text.size());
  std::memcpy(field + QM_HCR_NAME_PREFIX, text.data(), n);
  field[QM_HCR_NAME_PREFIX + n] = 0;
}

// Held by shared_ptr so that a delivery can go on using an entry that has left the table. The
// callback is fixed before the entry is published, so Deliver reads it without the lock; removed
// and inFlight are touched only under Impl::lock.
struct Entry {
  FilterInfo info;
  DVBFilterCallback callback = nullptr;
  bool removed = false;
  std::vector<std::thread::id> inFlight;  // threads running this filter's callback now
};

}  // namespace

void EncodeHostChannelList(const HostChannelList& list, uint8_t* buffer) {
  // Clearing the whole layout first makes unused records read as not valid and absent audio tracks
  // as 0.
  std::memset(buffer, 0, QM_HCL_SIZE);
  PutU16(buffer + QM_HCL_VALID, list.valid ? 1 : 0);
  PutU16(buffer + QM_HCL_CURRENT_INDEX, list.currentIndex);
  PutU16(buffer + QM_HCL_NETWORK_ID, list.networkId);
  PutU16(buffer + QM_HCL_TS_ID, list.transportStreamId);
  // Channels beyond the table's capacity are dropped silently.
  const std::size_t count = std::min<std::size_t>(list.channels.size(), QM_HCL_MAX_RECORDS);
  for (std::size_t i = 0; i < count; ++i) {
    const HostChannel& c = list.channels[i];
    uint8_t* r = buffer + QM_HCL_RECORDS + QM_HCL_RECORD_SIZE * i;
    PutU16(r + QM_HCR_VALID, 1);
    PutU16(r + QM_HCR_PROGRAM, c.programNumber);
    PutU16(r + QM_HCR_PMT_PID, c.pmtPid);
    PutU16(r + QM_HCR_TELETEXT_PID, c.teletextPid);
    PutName(r + QM_HCR_SERVICE_NAME, c.serviceName);
    PutName(r + QM_HCR_PROVIDER_NAME, c.providerName);
    PutU16(r + QM_HCR_PCR_PID, c.pcrPid);
    PutU16(r + QM_HCR_VIDEO_PID, c.videoPid);
    r[QM_HCR_AUDIO_TRACK] = c.audioTrack;
    for (std::size_t t = 0; t < std::min<std::size_t>(c.audioPids.size(), QM_HCR_MAX_AUDIO_TRACKS);
         ++t)
      PutU16(r + QM_HCR_AUDIO_PIDS + 2 * t, c.audioPids[t]);
    for (std::size_t t = 0; t < std::min<std::size_t>(c.audioDescs.size(), QM_HCR_MAX_AUDIO_TRACKS);
         ++t)
      PutU32(r + QM_HCR_AUDIO_DESCS + 4 * t, c.audioDescs[t]);
  }
}

struct DVBCoreControl::Impl {
  mutable std::mutex lock;
  std::condition_variable idle;
  uint32_t nextHandle = 1;
  std::vector<std::shared_ptr<Entry>> filters;
  std::vector<FilterInfo> added;
  std::vector<FilterInfo> removed;
  std::vector<SentMessage> messages;
  std::set<uint32_t> refused;
  HostChannelList channelList;
  std::function<void(const SentMessage&)> handler;
  std::function<void(const FilterInfo&)> filterAdded;
};

DVBCoreControl& DVBCoreControl::Instance() {
  static DVBCoreControl control;
  return control;
}

// The function-local static is built on first use, and its initialization is thread-safe. All
// calls share this one state.
DVBCoreControl::Impl& DVBCoreControl::impl() const {
  static Impl state;
  return state;
}

uint32_t DVBCoreControl::AddFilter(uint32_t kindOrPid, DVBFilterCallback callback, uint32_t count) {
  Impl& s = impl();
  FilterInfo info;
  std::function<void(const FilterInfo&)> hook;
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (callback == nullptr || s.refused.count(kindOrPid) != 0) return 0;
    auto e = std::make_shared<Entry>();
    e->info = FilterInfo{s.nextHandle++, kindOrPid, count};
    // 0 is the refusal value, so when the counter wraps after 0xFFFFFFFF it restarts at 1.
    if (s.nextHandle == 0) s.nextHandle = 1;
    e->callback = callback;
    s.filters.push_back(e);
    s.added.push_back(e->info);
    info = e->info;
    hook = s.filterAdded;
  }
  // Called on a copy, after the lock is released, so the hook may call back into this class. It
  // runs before the caller has received its handle.
  if (hook) hook(info);
  return info.handle;
}

void DVBCoreControl::SetFilterAddedHook(std::function<void(const FilterInfo&)> hook) {
  std::lock_guard<std::mutex> g(impl().lock);
  impl().filterAdded = std::move(hook);
}

int32_t DVBCoreControl::DelFilter(uint32_t handle) {
  Impl& s = impl();
  std::unique_lock<std::mutex> g(s.lock);
  auto it = std::find_if(s.filters.begin(), s.filters.end(),
                         [&](const auto& e) { return e->info.handle == handle; });
  if (it == s.filters.end()) return 0;
  // This copy keeps the entry alive after the erase, for the wait below.
  std::shared_ptr<Entry> e = *it;
  s.filters.erase(it);
  // Tells a Deliver that already holds this entry in its snapshot to skip it.
  e->removed = true;
  s.removed.push_back(e->info);
  const auto self = std::this_thread::get_id();
  // A callback may delete its own filter; only other threads' deliveries are waited for.
  s.idle.wait(g, [&] {
    // True at once when nothing is in flight. With {self, other} the wait lasts until the other
    // thread's mark is erased; waiting for its own mark would hang a callback that deletes its
    // filter.
    return std::all_of(e->inFlight.begin(), e->inFlight.end(), [&](auto id) { return id == self; });
  });
  return 1;
}

int DVBCoreControl::Deliver(uint32_t kindOrPid, const uint8_t* data, uint32_t length) {
  Impl& s = impl();
  std::vector<std::shared_ptr<Entry>> targets;
  {
    std::lock_guard<std::mutex> g(s.lock);
    for (const auto& e : s.filters)
      if (e->info.kindOrPid == kindOrPid) targets.push_back(e);
  }
  int called = 0;
  const auto self = std::this_thread::get_id();
  for (const auto& e : targets) {
    {
      std::lock_guard<std::mutex> g(s.lock);
      // The check and the mark share one hold of the lock. A concurrent DelFilter therefore either
      // sets removed first, and the callback is skipped, or finds the mark and waits for it.
      if (e->removed) continue;
      e->inFlight.push_back(self);
    }
    // No lock is held here, so the callback may add or delete filters.
    e->callback(data, length, 0);
    ++called;
    {
      std::lock_guard<std::mutex> g(s.lock);
      // Erases a single mark, because a nested delivery on the same thread adds its own and the
      // outer one must remain.
      e->inFlight.erase(std::find(e->inFlight.begin(), e->inFlight.end(), self));
    }
    s.idle.notify_all();
  }
  return called;
}

int DVBCoreControl::Notify(uint32_t code) {
  // A notification is a delivery of (nullptr, code) to the notification filters.
  return Deliver(QM_DVB_FILTER_NOTIFICATIONS, nullptr, code);
}

int32_t DVBCoreControl::Params(void* buffer, uint32_t request) {
  // A rejected request leaves the buffer untouched. An accepted one writes QM_HCL_SIZE bytes,
  // which the caller must have provided, as no length is passed.
  if (buffer == nullptr || request != QM_DVB_PARAMS_CHANNEL_LIST) return 0;
  HostChannelList copy;
  {
    std::lock_guard<std::mutex> g(impl().lock);
    copy = impl().channelList;
  }
  EncodeHostChannelList(copy, static_cast<uint8_t*>(buffer));
  return 1;
}

int32_t DVBCoreControl::SendFltMsg(uint32_t target, uint32_t message, uint32_t param) {
  Impl& s = impl();
  const SentMessage m{target, message, param};
  std::function<void(const SentMessage&)> handler;
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.messages.push_back(m);
    handler = s.handler;
  }
  // The message is already recorded and the lock released, so the handler may query or change this
  // object. The result is 1 with or without a handler.
  if (handler) handler(m);
  return 1;
}

void DVBCoreControl::SetChannelList(const HostChannelList& list) {
  std::lock_guard<std::mutex> g(impl().lock);
  impl().channelList = list;
}

void DVBCoreControl::SetMessageHandler(std::function<void(const SentMessage&)> handler) {
  std::lock_guard<std::mutex> g(impl().lock);
  impl().handler = std::move(handler);
}

// Affects later AddFilter calls only; filters already in the table stay.
void DVBCoreControl::RefuseFilterKind(uint32_t kindOrPid, bool refuse) {
  std::lock_guard<std::mutex> g(impl().lock);
  if (refuse)
    impl().refused.insert(kindOrPid);
  else
    impl().refused.erase(kindOrPid);
}

std::vector<FilterInfo> DVBCoreControl::Filters() const {
  std::lock_guard<std::mutex> g(impl().lock);
  std::vector<FilterInfo> out;
  for (const auto& e : impl().filters) out.push_back(e->info);
  return out;
}

bool DVBCoreControl::HasFilter(uint32_t kindOrPid) const {
  std::lock_guard<std::mutex> g(impl().lock);
  return std::any_of(impl().filters.begin(), impl().filters.end(),
                     [&](const auto& e) { return e->info.kindOrPid == kindOrPid; });
}

std::vector<FilterInfo> DVBCoreControl::AddedHistory() const {
  std::lock_guard<std::mutex> g(impl().lock);
  return impl().added;
}

std::vector<FilterInfo> DVBCoreControl::RemovedHistory() const {
  std::lock_guard<std::mutex> g(impl().lock);
  return impl().removed;
}

std::vector<SentMessage> DVBCoreControl::SentMessages() const {
  std::lock_guard<std::mutex> g(impl().lock);
  return impl().messages;
}

void DVBCoreControl::Reset() {
  Impl& s = impl();
  std::lock_guard<std::mutex> g(s.lock);
  // Stops deliveries that hold a snapshot from starting these callbacks, but does not wait for
  // those already running. The handle counter is not reset, so an old handle does not match the
  // next filter added.
  for (const auto& e : s.filters) e->removed = true;
  s.filters.clear();
  s.added.clear();
  s.removed.clear();
  s.messages.clear();
  s.refused.clear();
  s.channelList = HostChannelList{};
  s.handler = nullptr;
  s.filterAdded = nullptr;
}

}  // namespace qm::host
