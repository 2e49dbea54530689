// HttpSink.so: a sample sink that serves the stream over HTTP, so that ffplay, mpv, VLC or an
// IPTV client can watch it.
//   /playlist.m3u         every mapped frequency with its channel name; tvg-id is the channel
//                         name, which is the channel id of the plug-in's XMLTV listings
//   /stream/<frequency>   tunes the channel and streams the TS (chunked) until the client leaves
// One tuner: while one frequency is watched, a request for another one is answered 409. Further
// clients of the watched frequency join it. When the last client leaves, the sink releases the
// tuner with a request for frequency 0 (the host returns to idle and may collect the guide).
// Settings (its registry key): "Address" (default 127.0.0.1) and "Port" (default 8089).
//
// Threads: the server's listener and worker threads (one per connection), the host's delivery
// threads (OnTSData) and the host's Init/Term thread. State is guarded by lock_; channel requests
// are serialised by tunerLock_ (taken before lock_), so a release cannot overtake a later tune.
// Each client has a bounded queue: a client that cannot keep up loses data rather than growing
// memory. Stop ends every stream and joins the server before it returns, and makes no channel
// request (at shutdown the host is releasing the tuner itself).
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "quillmarsh/global_memory.h"
#include "quillmarsh/sink.h"
#include "sinks/support/sink_support.h"

namespace {

using qm::sinks::SinkLog;

constexpr char kDefaultAddress[] = "127.0.0.1";
constexpr uint32_t kDefaultPort = 8089;
constexpr size_t kMaxQueuedBytes = 8u << 20;  // per client: about 4 s of a 15 Mbit/s channel
constexpr auto kProviderWait = std::chrono::milliseconds(100);
constexpr time_t kKeepAliveSeconds = 1;
constexpr time_t kReadTimeoutSeconds = 2;
constexpr char kStreamType[] = "video/mp2t";

// A name as one playlist line allows: no line breaks, and no quote inside an attribute.
std::string PlaylistText(std::string text, bool attribute) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
    if (attribute && c == '"') c = '\'';
  }
  return text;
}

struct Client {
  std::deque<std::vector<uint8_t>> chunks;
  size_t queuedBytes = 0;
  uint64_t droppedBytes = 0;
  bool ended = false;  // the stream must end (channel taken by another sink, or Stop)
};

class HttpSink : public IQMSRVSinkControl {
 public:
  HttpSink();

  void Init(IQMSRVSinkInitInfo* info) {
    log_.SetWriter(info->lpVtbl->GetLogWriter(info));
    key_ = info->lpVtbl->GetSinkRegistryKey(info);
  }

  void Start(IQMSRVSinkHostTunerControl* tuner) {
    tuner_ = tuner;
    const auto address = qm::sinks::ReadRegistryText(key_.c_str(), u"Address");
    address_ = address ? qm::platform::Utf16ToUtf8(*address) : kDefaultAddress;
    port_ = static_cast<int>(
        qm::sinks::ReadRegistryNumber(key_.c_str(), u"Port").value_or(kDefaultPort));
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = false;
    }
    server_ = std::make_unique<httplib::Server>();
    server_->set_keep_alive_timeout(kKeepAliveSeconds);
    server_->set_read_timeout(kReadTimeoutSeconds, 0);
    server_->Get("/playlist.m3u", [this](const httplib::Request& req, httplib::Response& res) {
      Playlist(req, res);
    });
    server_->Get(R"(/stream/(\d{1,10}))",
                 [this](const httplib::Request& req, httplib::Response& res) { Stream(req, res); });
    if (!server_->bind_to_port(address_, port_)) {
      log_.Write(SinkLog::kError, "Error. HttpSink::Start. Unable to listen on " + address_ + ":" +
                                      std::to_string(port_));
      server_.reset();
      return;
    }
    listener_ = std::thread([this] { server_->listen_after_bind(); });
    log_.Write(SinkLog::kInfo, "Info. HttpSink::Start. Playlist at http://" + address_ + ":" +
                                   std::to_string(port_) + "/playlist.m3u");
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
      for (auto& client : clients_) client->ended = true;
      dataReady_.notify_all();
    }
    if (server_) {
      server_->stop();
      if (listener_.joinable()) listener_.join();  // the workers are joined with it
      server_.reset();
    }
    std::lock_guard<std::mutex> guard(lock_);
    clients_.clear();
    frequency_ = 0;
  }

  void OnChannelChanged(int32_t frequency) {
    std::lock_guard<std::mutex> guard(lock_);
    if (frequency_ == 0 || frequency == frequency_) return;
    // Another sink took the tuner: what we would send is no longer what the clients asked for.
    log_.Write(SinkLog::kInfo, "Info. HttpSink::OnChannelChanged. Another sink tuned to " +
                                   std::to_string(frequency) + "; ending the streams of " +
                                   std::to_string(frequency_));
    for (auto& client : clients_) client->ended = true;
    frequency_ = 0;
    dataReady_.notify_all();
  }

  void OnTSData(const uint8_t* data, int32_t length) {
    if (length <= 0) return;
    const size_t bytes = static_cast<size_t>(length);
    std::lock_guard<std::mutex> guard(lock_);
    if (clients_.empty()) return;
    for (auto& client : clients_) {
      if (client->ended) continue;
      if (client->queuedBytes + bytes > kMaxQueuedBytes) {
        client->droppedBytes += bytes;
        continue;
      }
      client->chunks.emplace_back(data, data + bytes);
      client->queuedBytes += bytes;
    }
    dataReady_.notify_all();
  }

 private:
  void Playlist(const httplib::Request& req, httplib::Response& res) {
    void* list = nullptr;
    int32_t count = 0;
    if (tuner_->lpVtbl->GetFrequencyList(tuner_, &list, &count, 1) == 0) {
      res.status = 503;
      res.set_content("The channel list is not available.\n", "text/plain");
      return;
    }
    const std::string host = req.has_header("Host") ? req.get_header_value("Host")
                                                    : address_ + ":" + std::to_string(port_);
    std::string text = "#EXTM3U\n";
    const auto* frequencies = static_cast<const int32_t*>(list);
    for (int32_t i = 0; i < count; ++i) {
      const int32_t frequency = frequencies[i];
      QM_WCHAR name[QM_SINK_CHANNEL_NAME_UNITS] = {};
      std::string channel = "Frequency " + std::to_string(frequency);
      if (tuner_->lpVtbl->GetChannelParams(tuner_, frequency, name) != 0 && name[0] != 0) {
        channel = qm::platform::Utf16ToUtf8(name);
      }
      text += "#EXTINF:-1 tvg-id=\"" + PlaylistText(channel, true) + "\"," +
              PlaylistText(channel, false) + "\n";
      text += "http://" + host + "/stream/" + std::to_string(frequency) + "\n";
    }
    QMGlobalFree(list);
    res.set_content(text, "audio/x-mpegurl");
  }

  void Stream(const httplib::Request& req, httplib::Response& res) {
    const long long requested = std::stoll(req.matches[1].str());
    if (requested <= 0 || requested > INT32_MAX) {
      res.status = 404;
      res.set_content("No channel has this frequency.\n", "text/plain");
      return;
    }
    const auto frequency = static_cast<int32_t>(requested);
    std::unique_lock<std::mutex> lock(lock_);
    if (stopping_) {
      res.status = 503;
      res.set_content("The sink is shutting down.\n", "text/plain");
      return;
    }
    if (frequency_ != 0 && frequency_ != frequency) {
      res.status = 409;
      res.set_content("The tuner is busy: frequency " + std::to_string(frequency_) +
                          " is being watched, and only one channel can be streamed at a time. "
                          "Close that stream first.\n",
                      "text/plain");
      return;
    }
    if (frequency_ == 0) {
      frequency_ = frequency;
      tuning_ = true;
      lock.unlock();
      const bool tuned = Tune(frequency);
      lock.lock();
      tuning_ = false;
      if (!tuned && frequency_ == frequency && clients_.empty()) frequency_ = 0;
      tuned_.notify_all();
    } else {
      tuned_.wait(lock, [this] { return !tuning_; });
    }
    if (frequency_ != frequency || stopping_) {
      res.status = 502;
      res.set_content("The channel change to frequency " + std::to_string(frequency) + " failed.\n",
                      "text/plain");
      return;
    }
    auto client = std::make_shared<Client>();
    clients_.push_back(client);
    lock.unlock();
    log_.Write(SinkLog::kInfo, "Info. HttpSink::Stream. Streaming frequency " +
                                   std::to_string(frequency) + " to " + req.remote_addr);

    res.set_chunked_content_provider(
        kStreamType,
        [this, client](size_t, httplib::DataSink& sink) { return Provide(*client, sink); },
        [this, client, frequency](bool) { Leave(client, frequency); });
  }

  // One round of a client's stream: waits briefly for data and writes what is queued.
  // false ends the stream.
  bool Provide(Client& client, httplib::DataSink& sink) {
    std::deque<std::vector<uint8_t>> chunks;
    {
      std::unique_lock<std::mutex> lock(lock_);
      dataReady_.wait_for(lock, kProviderWait,
                          [&] { return client.ended || !client.chunks.empty(); });
      if (client.ended) return false;
      chunks.swap(client.chunks);
      client.queuedBytes = 0;
    }
    for (const auto& chunk : chunks) {
      if (!sink.write(reinterpret_cast<const char*>(chunk.data()), chunk.size())) return false;
    }
    return true;
  }

  // A client's response is gone; the last one to leave releases the tuner.
  void Leave(const std::shared_ptr<Client>& client, int32_t frequency) {
    std::lock_guard<std::mutex> tunerGuard(tunerLock_);
    {
      std::lock_guard<std::mutex> guard(lock_);
      clients_.remove(client);
      if (stopping_ || !clients_.empty() || frequency_ != frequency || tuning_) return;
      frequency_ = 0;
    }
    log_.Write(SinkLog::kInfo, "Info. HttpSink::Stream. Last client of frequency " +
                                   std::to_string(frequency) + " left; releasing the tuner");
    TuningParams release = QMDefaultTuningParams();
    release.frequency = 0;
    tuner_->lpVtbl->ChangeChannel(tuner_, &release);
  }

  bool Tune(int32_t frequency) {
    std::lock_guard<std::mutex> tunerGuard(tunerLock_);
    TuningParams request = QMDefaultTuningParams();
    request.frequency = frequency;
    const bool tuned = tuner_->lpVtbl->ChangeChannel(tuner_, &request) != 0;
    log_.Write(tuned ? SinkLog::kInfo : SinkLog::kError,
               std::string(tuned ? "Info. HttpSink::Stream. Tuned to frequency "
                                 : "Error. HttpSink::Stream. Channel change failed, frequency ") +
                   std::to_string(frequency));
    return tuned;
  }

  SinkLog log_;
  std::u16string key_;
  IQMSRVSinkHostTunerControl* tuner_ = nullptr;
  std::string address_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;

  std::mutex tunerLock_;  // serialises channel requests; taken before lock_
  std::mutex lock_;       // guards everything below
  std::condition_variable dataReady_;
  std::condition_variable tuned_;
  int32_t frequency_ = 0;  // watched or being tuned; 0 = the tuner is not ours
  bool tuning_ = false;
  bool stopping_ = false;
  std::list<std::shared_ptr<Client>> clients_;
};
static_assert(!std::is_polymorphic_v<HttpSink>, "the function table starts the object");

HttpSink::HttpSink() : IQMSRVSinkControl{&qm::sinks::kSinkControlTable<HttpSink>} {}

}  // namespace

extern "C" {

QM_EXPORT IQMSRVSinkControl* QM_STDCALL QMSRV_DLLGetSinkControl() { return new HttpSink(); }

QM_EXPORT void QM_STDCALL QMSRV_DLLReleaseSinkControl(IQMSRVSinkControl* control) {
  delete static_cast<HttpSink*>(control);
}
}
