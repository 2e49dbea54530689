// The sink's one tuner shared by its stream clients: who may tune, which packets reach which
// client, and when the tuner is released.
//
// - A client joins for a frequency. When the tuner is free, or every client of the current
//   frequency has gone (their sockets closed: checked at the join, not only when a write
//   fails), the sink tunes. When live clients of another frequency remain, the join is a zap
//   if all of them come from the joining client's address (one household, one viewer asking
//   for the next channel before closing the last): their streams end with their last chunk
//   and the sink tunes. A live client of another address makes the join fail (busy).
// - Each client receives only its own channel: its stream starts at a PAT whose
//   transport_stream_id is the one the plug-in gives that frequency (frequency / 100000), so
//   the first bytes are a whole table set; a PAT of another multiplex stops the client's
//   packets until its own reappears. Packets delivered while a channel change runs are dropped.
// - Each client's queue holds at most kMaxClientBytes, counting the batch being written: a
//   client that cannot keep up loses data (logged once per episode, with the total at the
//   end) and resumes at the next PAT.
// - The last client to leave releases the tuner (a request for frequency 0) after the linger
//   time, unless a client joins before: a player that probes a URL with several short
//   requests then costs one channel change, not one per request. The release runs on the
//   linger thread, started at the first linger.
//
// Threads: Join/Leave/Take run on connection threads; Deliver on the host's delivery threads;
// OnOtherSinkTuned, Shutdown and Reset on host threads; the release after a linger on the
// linger thread, joined by the destructor. lock_ guards the state; channel requests are
// serialised by tunerLock_, taken before lock_, so a release cannot overtake a later tune.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sinks/http/http_sink_settings.h"
#include "sinks/http/net_socket.h"

namespace qm::http_sink {

// Per client: about 2 s of a 16 Mbit/s channel.
inline constexpr size_t kMaxClientBytes = 4u << 20;
inline constexpr size_t kTsPacketBytes = 188;

// The address part of a peer name "address:port" ("[v6]:port" keeps its brackets).
std::string PeerAddress(const std::string& name);

// The transport_stream_id the plug-in's converter gives the multiplex of `frequency`.
uint16_t TransportStreamIdOf(int32_t frequency);

class StreamClient {
 public:
  StreamClient(int32_t frequency, std::string name, net::Socket socket);
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  int32_t frequency() const { return frequency_; }
  const std::string& name() const { return name_; }
  net::Socket socket() const { return socket_; }
  // Readable when data was queued or the stream must end; Take() clears it.
  net::Socket wakeSocket() const { return wake_.socket(); }

 private:
  friend class ClientStreams;
  void Wake();

  const int32_t frequency_;
  const std::string name_;
  const net::Socket socket_;  // the connection's socket, open while the client is listed
  net::Waker wake_;
  // Guarded by ClientStreams::lock_.
  std::deque<std::vector<uint8_t>> chunks_;
  size_t heldBytes_ = 0;  // queued plus the batch being written
  bool synced_ = false;   // its own PAT has been seen; packets flow
  bool dropping_ = false;
  bool gone_ = false;   // the peer closed; it no longer holds the tuner
  bool ended_ = false;  // the stream must end (Stop, or another sink took the tuner)
  uint64_t droppedBytes_ = 0;
};

class ClientStreams {
 public:
  using ChangeChannel = std::function<bool(int32_t frequency)>;  // the host's channel request
  using Log = std::function<void(bool error, const std::string& text)>;
  // Whether the peer of a connection socket has gone (a check without waiting).
  using PeerGone = std::function<bool(net::Socket socket)>;

  ClientStreams(ChangeChannel changeChannel, Log log, PeerGone peerGone,
                size_t maxClientBytes = kMaxClientBytes);
  ~ClientStreams();
  ClientStreams(const ClientStreams&) = delete;
  ClientStreams& operator=(const ClientStreams&) = delete;

  enum class Outcome { kJoined, kBusy, kTuneFailed, kStopping };
  struct Admission {
    Outcome outcome;
    std::shared_ptr<StreamClient> client;  // when joined
    int32_t busyFrequency = 0;             // when busy
  };
  // `name` is the peer, "address:port"; clients of one address are one viewer.
  Admission Join(int32_t frequency, const std::string& name, net::Socket socket);
  // The connection thread's client has gone or ended; releases the tuner after the last one.
  void Leave(const std::shared_ptr<StreamClient>& client);
  // Moves the client's queued data into `out` (kept counted until Written). false: end now.
  bool Take(StreamClient& client, std::deque<std::vector<uint8_t>>& out);
  void Written(StreamClient& client, size_t bytes);
  // Marks a client whose peer has gone, so that it no longer holds the tuner.
  void MarkGone(StreamClient& client);

  void Deliver(const uint8_t* data, size_t length);
  void OnOtherSinkTuned(int32_t frequency);
  // Ends every stream and refuses new ones; makes no channel request (a pending linger is
  // dropped with it).
  void Shutdown();
  // Allows joins again (a later Start), with the time a released channel stays tuned.
  void Reset(std::chrono::milliseconds linger = kDefaultLinger);

  int32_t frequency() const;

 private:
  void QueueLocked(StreamClient& client, const uint8_t* data, size_t length);
  bool WatchedLocked(int32_t frequency) const;
  void LingerLoop();

  ChangeChannel changeChannel_;
  Log log_;
  PeerGone peerGone_;
  const size_t maxClientBytes_;

  std::mutex tunerLock_;  // serialises channel requests; taken before lock_
  mutable std::mutex lock_;
  std::condition_variable tuned_;
  int32_t frequency_ = 0;  // tuned or being tuned; 0: the tuner is not ours
  bool tuning_ = false;
  bool stopping_ = false;
  std::string tuningAddress_;  // who asked for the change that runs
  std::list<std::shared_ptr<StreamClient>> clients_;
  std::chrono::milliseconds linger_ = kDefaultLinger;
  bool lingering_ = false;  // frequency_ is kept for a moment with nobody watching
  std::chrono::steady_clock::time_point lingerUntil_;
  bool quit_ = false;
  std::condition_variable lingerChanged_;
  std::thread lingerThread_;
};

}  // namespace qm::http_sink
