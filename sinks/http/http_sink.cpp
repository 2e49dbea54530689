// HttpSink (.so, .dll): the sample sink that media centers use. Endpoints (see the README):
//   /playlist.m3u        IPTV playlist of the mapped channels, naming /guide.xml
//   /stream/<frequency>  tunes the channel and streams its TS (chunked) from a whole table set
//   /guide.xml           the plug-in's listing files merged into one XMLTV document
//   /discover.json, /lineup.json, /lineup_status.json, /lineup.post   network tuner emulation
//   /auto/v<GuideNumber>  the stream of the channel with that number, as the real device names it
//   /device.xml          the UPnP device description
// plus the answers to HDHomeRun discovery on UDP port 65001 and to SSDP on UDP port 1900 (with
// its announcements). One tuner: see client_streams.h.
// A request for another channel while the tuner is watched from another address gets the busy
// answer of the real device: 503 with "X-HDHomeRun-Error: 805 All Tuners In Use".
//
// Threads: the server's accept and connection threads, the discovery thread, the host's
// delivery threads (OnTSData) and its Init/Start/Stop thread. Stop ends every stream with its
// last chunk, joins every thread and makes no channel request (the host releases the tuner
// itself at shutdown); a sink released without Stop joins them in QMSRV_DLLReleaseSinkControl.
// No thread is started or joined while the module loads or unloads (on Windows the loader lock
// is held then), and Winsock lives from QMSRV_DLLGetSinkControl to QMSRV_DLLReleaseSinkControl.
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "quillmarsh/sink.h"
#include "sinks/http/channel_list.h"
#include "sinks/http/client_streams.h"
#include "sinks/http/favourite_lists.h"
#include "sinks/http/guide_merge.h"
#include "sinks/http/hdhomerun_discovery.h"
#include "sinks/http/hdhomerun_lineup.h"
#include "sinks/http/http_server.h"
#include "sinks/http/http_sink_settings.h"
#include "sinks/http/playlist.h"
#include "sinks/http/service_catalog.h"
#include "sinks/http/ssdp.h"
#include "sinks/support/sink_support.h"

namespace {

using qm::http_sink::HttpConnection;
using qm::http_sink::HttpRequest;
namespace net = qm::http_sink::net;
using qm::sinks::SinkLog;

constexpr int kStreamPollMs = 500;  // a safety net: socket and queue events wake the stream
constexpr char kText[] = "text/plain; charset=utf-8";
// The network tuner's "all tuners in use": clients built for the real device read the status
// (503) and the error header.
constexpr int kBusyStatus = 503;
constexpr char kBusyHeader[] = "X-HDHomeRun-Error: 805 All Tuners In Use\r\n";

class HttpSink : public IQMSRVSinkControl {
 public:
  HttpSink();

  void Init(IQMSRVSinkInitInfo* info) {
    log_.SetWriter(info->lpVtbl->GetLogWriter(info));
    key_ = info->lpVtbl->GetSinkRegistryKey(info);
  }

  void Start(IQMSRVSinkHostTunerControl* tuner) {
    tuner_ = tuner;
    settings_ = qm::http_sink::ReadHttpSinkSettings(
        key_, [this](const std::string& text) { SetupProblem("Start", text); });
    if (!network_.ok()) {
      SetupProblem("Start", "Unable to use the network: " + network_.error());
      return;
    }
    streams_.Reset(settings_.linger);
    server_ = std::make_unique<qm::http_sink::HttpServer>();
    std::string error;
    if (!server_->Listen(settings_.address, settings_.port, &error)) {
      SetupProblem("Start", "Unable to listen on " + settings_.address + ":" +
                                std::to_string(settings_.port) + ": " + error +
                                ". Stop the other program or set another \"Port\" for the sink");
      server_.reset();
      return;
    }
    server_->Start([this](const HttpRequest& request, HttpConnection& connection) {
      Route(request, connection);
    });
    log_.Write(SinkLog::kInfo, "Info. HttpSink::Start. Playlist at http://" + settings_.address +
                                   ":" + std::to_string(settings_.port) + "/playlist.m3u");
    if (settings_.discovery) StartDiscovery();
    if (settings_.ssdp) StartSsdp();
  }

  void Stop() {
    streams_.Shutdown();
    if (server_) server_->Stop();  // streams end with their last chunk; all threads joined
    server_.reset();
    discovery_.Stop();
    ssdp_.Stop();  // ssdp:byebye
  }

  void OnChannelChanged(int32_t frequency) { streams_.OnOtherSinkTuned(frequency); }

  void OnTSData(const uint8_t* data, int32_t length) {
    if (length <= 0) return;
    catalog_.Observe(data, static_cast<size_t>(length));
    streams_.Deliver(data, static_cast<size_t>(length));
  }

 private:
  void SetupProblem(const std::string& operation, const std::string& text) {
    log_.Write(SinkLog::kError, "Error. HttpSink::" + operation + ". " + text);
    std::fprintf(stderr, "HttpSink: %s\n", text.c_str());
  }

  void StartDiscovery() {
    // On a loopback address only local askers may find the sink; otherwise every interface
    // listens (broadcasts reach only a socket bound to the wildcard address).
    const bool loopback = IsLoopback(settings_.address);
    const std::string bindAddress = loopback ? settings_.address : "0.0.0.0";
    std::string error;
    const bool started = discovery_.Start(
        bindAddress, settings_.discoveryPort, settings_.deviceId,
        [this](const std::string& local) {
          const std::string host = settings_.address == "0.0.0.0" ? local : settings_.address;
          return "http://" + host + ":" + std::to_string(settings_.port);
        },
        &error);
    if (!started) {
      SetupProblem("Start", "Unable to answer network tuner discovery on UDP " + bindAddress + ":" +
                                std::to_string(settings_.discoveryPort) + ": " + error +
                                ". Set \"Discovery\" to 0 to switch it off");
      return;
    }
    log_.Write(SinkLog::kInfo, "Info. HttpSink::Start. Answering network tuner discovery as " +
                                   qm::http_sink::DeviceIdText(settings_.deviceId) + " on UDP " +
                                   bindAddress + ":" + std::to_string(settings_.discoveryPort));
  }

  void StartSsdp() {
    if (IsLoopback(settings_.address)) {
      log_.Write(SinkLog::kInfo,
                 "Info. HttpSink::Start. No UPnP (SSDP) announcements: the sink listens on a "
                 "loopback address only");
      return;
    }
    std::string error;
    const bool started = ssdp_.Start(
        settings_.address, settings_.ssdpPort, settings_.deviceId,
        [this](const std::string& local) {
          const std::string host = settings_.address == "0.0.0.0" ? local : settings_.address;
          return "http://" + host + ":" + std::to_string(settings_.port) + "/device.xml";
        },
        &error);
    if (!started) {
      SetupProblem("Start", "Unable to answer UPnP (SSDP) discovery on UDP port " +
                                std::to_string(settings_.ssdpPort) + ": " + error +
                                ". Media centers can still find the sink by its network tuner "
                                "discovery or by its address; set \"SSDP\" to 0 to switch it off");
      return;
    }
    log_.Write(SinkLog::kInfo, "Info. HttpSink::Start. Answering UPnP (SSDP) discovery as " +
                                   qm::http_sink::DeviceUdn(settings_.deviceId) + " on UDP port " +
                                   std::to_string(settings_.ssdpPort) + " of " + settings_.address);
  }

  static bool IsLoopback(const std::string& address) { return address.rfind("127.", 0) == 0; }

  std::string BaseUrl(const HttpRequest& request) const {
    const std::string host = request.Header("host");
    if (!host.empty()) return "http://" + host;
    return "http://" + settings_.address + ":" + std::to_string(settings_.port);
  }

  // The host's channel list with what the streams have shown of each service.
  std::optional<std::vector<qm::http_sink::Channel>> ReadChannels() {
    auto channels = qm::http_sink::ReadChannelList(tuner_);
    if (channels) {
      for (auto& channel : *channels) channel.traits = catalog_.Of(channel.frequency);
    }
    return channels;
  }

  // The channel list, or an answer saying why there is none.
  std::optional<std::vector<qm::http_sink::Channel>> Channels(HttpConnection& connection) {
    auto channels = ReadChannels();
    if (!channels) {
      connection.Respond(503, kText, "The channel list is not available from the plug-in.\n");
      return std::nullopt;
    }
    if (channels->empty()) {
      std::call_once(emptyMapReported_, [this] {
        SetupProblem("Playlist",
                     "The frequency map has no mapped channel: check the FrequencyMapFile "
                     "setting of Sources\\MyTheatre and map channels with the channel editor");
      });
      connection.Respond(503, kText,
                         "No channel is mapped: the plug-in's frequency map is missing or "
                         "empty. Map channels with the channel editor.\n");
      return std::nullopt;
    }
    return channels;
  }

  void Route(const HttpRequest& request, HttpConnection& connection) {
    const std::string& path = request.path;
    const bool read = request.method == "GET" || request.method == "HEAD";
    if (path == "/lineup.post") {
      if (!read && request.method != "POST") {
        connection.Respond(405, kText, "Use GET or POST.\n", "Allow: GET, POST\r\n");
      } else {
        LineupPost(request, connection);
      }
      return;
    }
    if (!read) {
      connection.Respond(405, kText, "Use GET.\n", "Allow: GET, HEAD\r\n");
      return;
    }
    if (path == "/playlist.m3u") {
      if (auto channels = Channels(connection)) {
        const auto lists = qm::http_sink::ReadFavouriteLists();
        for (auto& channel : *channels) {
          if (const auto found = lists.find(channel.frequency); found != lists.end()) {
            channel.group = found->second;
          }
        }
        connection.Respond(200, "audio/x-mpegurl; charset=utf-8",
                           qm::http_sink::MakePlaylist(*channels, BaseUrl(request)));
      }
    } else if (path.rfind("/stream/", 0) == 0) {
      Stream(request, connection, StreamFrequency(path.substr(8)), path.substr(8));
    } else if (path.rfind("/auto/v", 0) == 0) {
      const std::string number = path.substr(7);
      auto channels = qm::http_sink::ReadChannelList(tuner_);
      const qm::http_sink::Channel* channel =
          channels ? qm::http_sink::FindByGuideNumber(*channels, number) : nullptr;
      if (channel == nullptr) {
        connection.Respond(
            404, kText,
            "No channel has the number " + number + ". /lineup.json lists the channels.\n",
            "X-HDHomeRun-Error: 801 Unknown Channel\r\n");
      } else {
        Stream(request, connection, channel->frequency, number);
      }
    } else if (path == "/guide.xml") {
      auto channels = qm::http_sink::ReadChannelList(tuner_);
      connection.Respond(
          200, "application/xml; charset=utf-8",
          qm::http_sink::MakeGuide(channels.value_or(std::vector<qm::http_sink::Channel>{}),
                                   qm::http_sink::ReadListingsDir()));
    } else if (path == "/discover.json" || path == "/device.json") {
      connection.Respond(200, "application/json",
                         qm::http_sink::MakeDiscoverJson(
                             {settings_.deviceId, settings_.friendlyName}, BaseUrl(request)));
    } else if (path == "/device.xml") {
      connection.Respond(
          200, "application/xml; charset=utf-8",
          qm::http_sink::MakeDeviceXml(
              {settings_.deviceId, settings_.friendlyName, qm::http_sink::kManufacturer,
               qm::http_sink::kModelNumber, qm::http_sink::kModelNumber},
              BaseUrl(request)));
    } else if (path == "/lineup.json") {
      if (auto channels = Channels(connection)) {
        connection.Respond(200, "application/json",
                           qm::http_sink::MakeLineupJson(*channels, BaseUrl(request)));
      }
    } else if (path == "/lineup_status.json") {
      connection.Respond(200, "application/json", qm::http_sink::MakeLineupStatusJson());
    } else {
      connection.Respond(404, kText,
                         "Not found. The sink serves /playlist.m3u, /stream/<frequency>, "
                         "/auto/v<number>, /guide.xml, /discover.json, /device.xml and "
                         "/lineup.json.\n");
    }
  }

  // The lineup is the frequency map: a scan has nothing to do and is acknowledged.
  void LineupPost(const HttpRequest& request, HttpConnection& connection) {
    const std::string scan = request.QueryValue("scan");
    if (scan == "start" || scan == "abort" || request.query.empty()) {
      connection.Respond(200, kText, "");
    } else {
      connection.Respond(400, kText, "Unknown request: only scan=start and scan=abort.\n");
    }
  }

  // The frequency of a /stream/<frequency> URL; 0 when the text is not one.
  static int32_t StreamFrequency(const std::string& digits) {
    bool valid = !digits.empty() && digits.size() <= 10;
    for (char c : digits) {
      if (c < '0' || c > '9') valid = false;
    }
    if (!valid) return 0;
    const long long value = std::stoll(digits);
    return value > 0 && value <= INT32_MAX ? static_cast<int32_t>(value) : 0;
  }

  // Streams `frequency` (0: none) asked for as `asked` (the URL's text, for the answer).
  void Stream(const HttpRequest& request, HttpConnection& connection, int32_t frequency,
              const std::string& asked) {
    auto channels = qm::http_sink::ReadChannelList(tuner_);
    const bool mapped =
        frequency != 0 && channels &&
        std::any_of(channels->begin(), channels->end(),
                    [frequency](const auto& channel) { return channel.frequency == frequency; });
    if (!mapped) {
      connection.Respond(
          404, kText,
          "No channel is mapped to frequency " + asked + ". /playlist.m3u lists the channels.\n");
      return;
    }
    if (request.method == "HEAD") {  // a player probing the URL: no channel change
      connection.Respond(200, "video/mp2t", "");
      return;
    }
    using Outcome = qm::http_sink::ClientStreams::Outcome;
    const auto admission = streams_.Join(frequency, request.remote, connection.socket());
    if (admission.outcome == Outcome::kBusy) {
      connection.Respond(kBusyStatus, kText,
                         "The tuner is busy: frequency " + std::to_string(admission.busyFrequency) +
                             " is being watched from another address, and only one channel can "
                             "be streamed at a time. Close that stream first.\n",
                         kBusyHeader);
      return;
    }
    if (admission.outcome == Outcome::kStopping) {
      connection.Respond(503, kText, "The sink is shutting down.\n");
      return;
    }
    if (admission.outcome == Outcome::kTuneFailed) {
      connection.Respond(
          502, kText,
          "The channel change to frequency " + std::to_string(frequency) + " failed.\n");
      return;
    }
    const auto client = admission.client;
    log_.Write(SinkLog::kInfo, "Info. HttpSink::Stream. Streaming frequency " +
                                   std::to_string(frequency) + " to " + request.remote);
    if (connection.BeginChunked(200, "video/mp2t")) Pump(*client, connection);
    streams_.Leave(client);
  }

  // Writes the client's data until it goes, its stream ends (last chunk) or a write fails.
  void Pump(qm::http_sink::StreamClient& client, HttpConnection& connection) {
    std::deque<std::vector<uint8_t>> batch;
    for (;;) {
      if (connection.PeerGone()) {
        streams_.MarkGone(client);
        return;
      }
      if (!streams_.Take(client, batch)) {
        connection.EndChunked();
        return;
      }
      for (const auto& chunk : batch) {
        if (!connection.WriteChunk(chunk.data(), chunk.size())) {
          streams_.MarkGone(client);
          return;
        }
        streams_.Written(client, chunk.size());
      }
      batch.clear();
      net::PollEntry entries[2] = {{connection.socket(), net::kReadable, 0},
                                   {client.wakeSocket(), net::kReadable, 0}};
      net::Poll(entries, 2, kStreamPollMs);
    }
  }

  // First: the sockets of the members below are closed before the network session ends.
  net::NetworkSession network_;
  SinkLog log_;
  std::u16string key_;
  IQMSRVSinkHostTunerControl* tuner_ = nullptr;
  qm::http_sink::HttpSinkSettings settings_;
  std::once_flag emptyMapReported_;
  qm::http_sink::ServiceCatalog catalog_;
  qm::http_sink::ClientStreams streams_;
  std::unique_ptr<qm::http_sink::HttpServer> server_;
  qm::http_sink::DiscoveryResponder discovery_;
  qm::http_sink::SsdpResponder ssdp_;
};
static_assert(!std::is_polymorphic_v<HttpSink>, "the function table starts the object");

HttpSink::HttpSink()
    : IQMSRVSinkControl{&qm::sinks::kSinkControlTable<HttpSink>},
      streams_(
          [this](int32_t frequency) {
            TuningParams request = QMDefaultTuningParams();
            request.frequency = frequency;
            return tuner_->lpVtbl->ChangeChannel(tuner_, &request) != 0;
          },
          [this](bool error, const std::string& text) {
            log_.Write(error ? SinkLog::kError : SinkLog::kInfo, text);
          },
          qm::http_sink::SocketPeerGone) {}

}  // namespace

extern "C" {

QM_EXPORT IQMSRVSinkControl* QM_STDCALL QMSRV_DLLGetSinkControl() { return new HttpSink(); }

QM_EXPORT void QM_STDCALL QMSRV_DLLReleaseSinkControl(IQMSRVSinkControl* control) {
  delete static_cast<HttpSink*>(control);
}
}
