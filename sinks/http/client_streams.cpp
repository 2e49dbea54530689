/*
 * Lets several connections share one tuner and fans its packets out to them. Join admits a client
 * to the tuned frequency, tunes for it or refuses it. Deliver cuts each client's part out of the
 * host's buffers and QueueLocked copies it and wakes the connection thread, which calls Take,
 * writes the batch and reports it with Written. Leave must follow for a joined client, as it takes
 * the client off the list and starts the release of the tuner.
 */
#include "sinks/http/client_streams.h"

namespace qm::http_sink {
namespace {

constexpr uint8_t kSyncByte = 0x47;
constexpr uint16_t kPatPid = 0x0000;
constexpr uint8_t kPatTableId = 0x00;

// The transport_stream_id of a packet that starts a PAT section; -1 for any other packet.
int PatTransportStreamId(const uint8_t* p) {
  if (p[0] != kSyncByte || (p[1] & 0x40) == 0) return -1;
  const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
  if (pid != kPatPid) return -1;
  const int adaptation = (p[3] >> 4) & 0x3;
  if ((adaptation & 0x1) == 0) return -1;  // no payload
  size_t offset = 4;
  if (adaptation == 0x3) offset += 1 + p[4];
  if (offset >= kTsPacketBytes) return -1;
  // The pointer field counts the bytes before the section: with no adaptation field and a pointer
  // of 0, the table id is at byte 5 and the transport_stream_id at bytes 8 and 9.
  offset += 1 + p[offset];  // pointer field
  if (offset + 5 > kTsPacketBytes || p[offset] != kPatTableId) return -1;
  return (p[offset + 3] << 8) | p[offset + 4];
}

}  // namespace

// Cuts at the last colon unless a bracket closes after it: "[::1]:80" gives "[::1]", and "[::1]"
// without a port is returned whole.
std::string PeerAddress(const std::string& name) {
  const size_t colon = name.rfind(':');
  if (colon == std::string::npos || name.find(']', colon) != std::string::npos) return name;
  return name.substr(0, colon);
}

// 474000000 gives 4740. The largest int32_t gives 21474, so a positive frequency fits in 16 bits.
uint16_t TransportStreamIdOf(int32_t frequency) {
  return static_cast<uint16_t>(frequency / 100000);
}

StreamClient::StreamClient(int32_t frequency, std::string name, net::Socket socket)
    : frequency_(frequency), name_(std::move(name)), socket_(socket) {}

void StreamClient::Wake() { wake_.Wake(); }

// log and peerGone may be called with lock_ held and must not call back into this object.
// changeChannel runs with tunerLock_ held, so it must not call Leave or Shutdown on the same
// thread; Deliver and OnOtherSinkTuned take lock_ alone and may run meanwhile.
ClientStreams::ClientStreams(ChangeChannel changeChannel, Log log, PeerGone peerGone,
                             size_t maxClientBytes)
    : changeChannel_(std::move(changeChannel)),
      log_(std::move(log)),
      peerGone_(std::move(peerGone)),
      maxClientBytes_(maxClientBytes) {}

ClientStreams::~ClientStreams() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    quit_ = true;
  }
  lingerChanged_.notify_all();
  if (lingerThread_.joinable()) lingerThread_.join();
}

int32_t ClientStreams::frequency() const {
  std::lock_guard<std::mutex> guard(lock_);
  return frequency_;
}

ClientStreams::Admission ClientStreams::Join(int32_t frequency, const std::string& name,
                                             net::Socket socket) {
  const std::string address = PeerAddress(name);
  std::unique_lock<std::mutex> lock(lock_);
  bool zapping = false;
  // Loops because a wait gives up lock_: after it the stop flag, the clients and the frequency are
  // looked at afresh. The break is reached when this call has to tune.
  for (;;) {
    if (stopping_) return {Outcome::kStopping, nullptr, 0};
    // A client whose peer has closed no longer holds the tuner, even before its own thread
    // has noticed: zapping by closing one stream and opening the next is not refused.
    bool live = false;
    bool othersLive = false;  // live clients of another address
    for (auto& client : clients_) {
      if (!client->gone_ && !client->ended_ && peerGone_ && peerGone_(client->socket_))
        client->gone_ = true;
      if (!client->gone_ && !client->ended_) {
        live = true;
        if (PeerAddress(client->name_) != address) othersLive = true;
      }
    }
    if (tuning_) {
      if (frequency_ != frequency) {
        // The same viewer zapping on while the last change runs waits for it, then zaps.
        if (othersLive || tuningAddress_ != address) return {Outcome::kBusy, nullptr, frequency_};
        tuned_.wait(lock, [this] { return !tuning_; });
        continue;
      }
      tuned_.wait(lock, [this] { return !tuning_; });
      if (frequency_ != frequency) return {Outcome::kTuneFailed, nullptr, 0};
      continue;
    }
    if (frequency_ == frequency) {
      lingering_ = false;
      auto client = std::make_shared<StreamClient>(frequency, name, socket);
      clients_.push_back(client);
      return {Outcome::kJoined, client, 0};
    }
    if (frequency_ != 0 && othersLive) return {Outcome::kBusy, nullptr, frequency_};
    zapping = frequency_ != 0 && live;
    break;
  }
  // The tuner is free, lingers, is held only by clients that have gone, or its viewer zaps.
  if (zapping) {
    log_(false, "Info. HttpSink::Stream. " + address + " zaps from frequency " +
                    std::to_string(frequency_) + " to " + std::to_string(frequency) +
                    "; ending its streams of " + std::to_string(frequency_));
  }
  for (auto& client : clients_) {
    client->ended_ = true;
    client->Wake();
  }
  // Set before lock_ is given up: other joins now wait or are refused, and Deliver drops packets
  // of either channel until the change is over.
  frequency_ = frequency;
  tuning_ = true;
  lingering_ = false;
  tuningAddress_ = address;
  lock.unlock();
  bool tuned;
  {
    std::lock_guard<std::mutex> tunerGuard(tunerLock_);
    tuned = changeChannel_(frequency);
  }
  log_(!tuned, tuned ? "Info. HttpSink::Stream. Tuned to frequency " + std::to_string(frequency)
                     : "Error. HttpSink::Stream. Channel change failed, frequency " +
                           std::to_string(frequency));
  lock.lock();
  tuning_ = false;
  // The woken joins need lock_, so they go on after this call has settled frequency_ and, on
  // success, listed its client.
  tuned_.notify_all();
  // A stop or another sink's tuning may have come while lock_ was free, so a successful change
  // alone is not enough to join.
  if (!tuned || stopping_ || frequency_ != frequency) {
    if (frequency_ == frequency) frequency_ = 0;
    return {stopping_ ? Outcome::kStopping : Outcome::kTuneFailed, nullptr, 0};
  }
  auto client = std::make_shared<StreamClient>(frequency, name, socket);
  clients_.push_back(client);
  return {Outcome::kJoined, client, 0};
}

// A client marked gone still counts here until it leaves; its own Leave then starts the release.
bool ClientStreams::WatchedLocked(int32_t frequency) const {
  for (const auto& client : clients_) {
    if (client->frequency_ == frequency && !client->ended_) return true;
  }
  return false;
}

void ClientStreams::Leave(const std::shared_ptr<StreamClient>& client) {
  // Taken before lock_ and kept through the request below, so that a join which finds frequency_
  // at 0 makes its own request after the release.
  std::lock_guard<std::mutex> tunerGuard(tunerLock_);
  {
    std::lock_guard<std::mutex> guard(lock_);
    clients_.remove(client);
    if (client->droppedBytes_ > 0) {
      log_(true, "Warning. HttpSink::Stream. Client " + client->name_ + " lost " +
                     std::to_string(client->droppedBytes_) +
                     " bytes in all because it could not keep up");
    }
    if (stopping_ || tuning_ || frequency_ != client->frequency_) return;
    if (WatchedLocked(frequency_)) return;
    if (linger_.count() > 0) {
      lingering_ = true;
      lingerUntil_ = std::chrono::steady_clock::now() + linger_;
      if (!lingerThread_.joinable()) lingerThread_ = std::thread([this] { LingerLoop(); });
      lingerChanged_.notify_all();
      return;
    }
    frequency_ = 0;
  }
  log_(false, "Info. HttpSink::Stream. Last client of frequency " +
                  std::to_string(client->frequency_) + " left; releasing the tuner");
  changeChannel_(0);
}

// Sleeps while there is no linger, or until its deadline, then releases the tuner. A wake-up
// proves nothing, as a later linger may have moved the deadline, so each turn tests the state
// again.
void ClientStreams::LingerLoop() {
  std::unique_lock<std::mutex> lock(lock_);
  while (!quit_) {
    if (!lingering_) {
      lingerChanged_.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < lingerUntil_) {
      lingerChanged_.wait_until(lock, lingerUntil_);
      continue;
    }
    // Channel requests are serialised by tunerLock_, taken before lock_; whatever happened
    // while neither was held (a join, a new linger, a stop) is checked again.
    const int32_t released = frequency_;
    lock.unlock();
    std::unique_lock<std::mutex> tunerGuard(tunerLock_);
    lock.lock();
    // A join in the gap clears lingering_; a join and a leave set a later deadline. Both send the
    // thread back to waiting.
    if (!lingering_ || quit_ || std::chrono::steady_clock::now() < lingerUntil_) continue;
    lingering_ = false;
    if (stopping_ || tuning_ || frequency_ != released || WatchedLocked(released)) continue;
    frequency_ = 0;
    lock.unlock();
    log_(false, "Info. HttpSink::Stream. Last client of frequency " + std::to_string(released) +
                    " left; releasing the tuner");
    changeChannel_(0);
    tunerGuard.unlock();
    lock.lock();
  }
}

bool ClientStreams::Take(StreamClient& client, std::deque<std::vector<uint8_t>>& out) {
  // Drained before the queue is emptied: a chunk that arrives in between is taken now and costs
  // one empty Take later. Draining afterwards could swallow the wake-up of a new chunk, and
  // QueueLocked sends no other while the queue is not empty.
  client.wake_.Drain();
  std::lock_guard<std::mutex> guard(lock_);
  if (client.ended_) return false;
  out.swap(client.chunks_);
  client.chunks_.clear();
  return true;
}

void ClientStreams::Written(StreamClient& client, size_t bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  // Takes off no more than is held, so the unsigned count cannot wrap.
  client.heldBytes_ -= std::min(bytes, client.heldBytes_);
}

void ClientStreams::MarkGone(StreamClient& client) {
  std::lock_guard<std::mutex> guard(lock_);
  client.gone_ = true;
}

void ClientStreams::QueueLocked(StreamClient& client, const uint8_t* data, size_t length) {
  if (length == 0) return;
  // A run goes in whole or not at all: 4194200 bytes held and 188 more make 4194388, over the
  // default limit of 4194304, so the 188 are dropped.
  if (client.heldBytes_ + length > maxClientBytes_) {
    if (!client.dropping_) {
      log_(true, "Warning. HttpSink::Stream. Client " + client.name_ +
                     " cannot keep up: its queue is full (" + std::to_string(maxClientBytes_) +
                     " bytes); dropping data until it catches up");
    }
    client.dropping_ = true;
    client.synced_ = false;  // resume at a whole table set
    client.droppedBytes_ += length;
    return;
  }
  const bool wasEmpty = client.chunks_.empty();
  client.chunks_.emplace_back(data, data + length);
  client.heldBytes_ += length;
  if (wasEmpty) client.Wake();
}

void ClientStreams::Deliver(const uint8_t* data, size_t length) {
  // The buffer must start on a packet boundary; a tail shorter than 188 bytes is ignored, so 1000
  // bytes count as 5 packets.
  const size_t packets = length / kTsPacketBytes;
  std::lock_guard<std::mutex> guard(lock_);
  if (tuning_ || frequency_ == 0 || clients_.empty()) return;  // not (yet) our channel
  const int ownId = TransportStreamIdOf(frequency_);
  for (auto& client : clients_) {
    if (client->ended_ || client->gone_ || client->frequency_ != frequency_) continue;
    // With its own PAT at packet 3 and a foreign one at packet 7, an unsynced client gets packets
    // 3 to 6, 752 bytes in one chunk. A client synced by an earlier buffer starts its run at
    // packet 0.
    size_t runStart = 0;  // first packet of the pending run (valid while synced_)
    for (size_t i = 0; i < packets; ++i) {
      const int id = PatTransportStreamId(data + i * kTsPacketBytes);
      if (id < 0) continue;
      if (!client->synced_ && id == ownId) {
        client->synced_ = true;
        runStart = i;
        if (client->dropping_) {
          client->dropping_ = false;
          log_(false, "Info. HttpSink::Stream. Client " + client->name_ +
                          " caught up; its stream goes on at a table set");
        }
      } else if (client->synced_ && id != ownId) {
        // Another multiplex: what follows is not this client's channel.
        QueueLocked(*client, data + runStart * kTsPacketBytes, (i - runStart) * kTsPacketBytes);
        client->synced_ = false;
      }
    }
    if (client->synced_) {
      QueueLocked(*client, data + runStart * kTsPacketBytes, (packets - runStart) * kTsPacketBytes);
    }
  }
}

void ClientStreams::OnOtherSinkTuned(int32_t frequency) {
  std::lock_guard<std::mutex> guard(lock_);
  if (frequency_ == 0 || frequency == frequency_) return;
  lingering_ = false;
  if (clients_.empty()) {
    frequency_ = 0;
    return;
  }
  log_(false, "Info. HttpSink::OnChannelChanged. Another sink tuned to " +
                  std::to_string(frequency) + "; ending the streams of " +
                  std::to_string(frequency_));
  for (auto& client : clients_) {
    client->ended_ = true;
    client->Wake();
  }
  // With 0 here, the Leave of the ended clients makes no request for a tuner that is no longer
  // ours.
  frequency_ = 0;
}

void ClientStreams::Shutdown() {
  // Waits for a channel request in flight (a release after a linger among them): none is made
  // once this returns.
  std::lock_guard<std::mutex> tunerGuard(tunerLock_);
  std::lock_guard<std::mutex> guard(lock_);
  // From here new joins return kStopping and Leave makes no release; the ended clients remain
  // listed until they leave.
  stopping_ = true;
  lingering_ = false;
  for (auto& client : clients_) {
    client->ended_ = true;
    client->Wake();
  }
}

// Empties the list without ending or waking the clients in it, so the earlier streams should be
// over: call it after Shutdown.
void ClientStreams::Reset(std::chrono::milliseconds linger) {
  std::lock_guard<std::mutex> guard(lock_);
  linger_ = linger;
  lingering_ = false;
  stopping_ = false;
  frequency_ = 0;
  clients_.clear();
}

}  // namespace qm::http_sink
