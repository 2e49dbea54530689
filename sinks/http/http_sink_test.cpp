// HttpSink through the fake host with real sockets: streams, the one tuner, shutdown, the
// playlist, the guide and the network tuner emulation. The test's own clients use the sink's
// socket facade (net_socket.h, udp_socket.h), so the same cases run on Linux and under Wine; the
// cases that need a Linux-only tool (xmllint, mdbgen with mdbtools' reader, network namespaces,
// hdhomerun_config, gssdp-discover) are Linux's alone.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/process/process.h"
#include "sinks/http/hdhomerun_discovery.h"
#include "sinks/http/hdhomerun_lineup.h"
#include "sinks/http/net_socket.h"
#include "sinks/http/ssdp.h"
#include "sinks/http/udp_socket.h"
#include "sinks/support/fake_sink_host.h"
#include "sinks/support/test_registry.h"

#ifndef _WIN32  // the Linux-only cases below
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pugixml.hpp>
#endif

namespace {

namespace net = qm::http_sink::net;
using qm::sinks_test::FakeSinkHost;

const net::NetworkSession network;  // the test's own sockets (Winsock on Windows)
const std::string kModule = QM_SINK_MODULE_DIR "/HttpSink" QM_SINK_MODULE_SUFFIX;
constexpr uint32_t kLoopback = 0x7F000001;

// The sink's key, one per test process: on Windows the processes of the cases share one registry.
const std::string& SinkKey() {
  static const std::string key =
      "SOFTWARE\\Quillmarsh\\Sinks\\Http" + std::to_string(qm::platform::GetCurrentProcessId());
  return key;
}

constexpr int32_t kWatched = 506000000;  // transport stream id 5060
constexpr int32_t kOther = 514000000;    // 5140
constexpr int32_t kThird = 474000000;    // 4740
constexpr size_t kPacket = 188;

#ifndef _WIN32
// Runs a command; its exit status.
int RunCommand(const std::string& command) {
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}
#endif

enum class Transport { kTcp, kUdp };

// A loopback port nobody listens on right now.
int FreePort(Transport transport = Transport::kTcp) {
  std::string error;
  uint16_t port = 0;
  const net::Socket socket = transport == Transport::kTcp
                                 ? net::ListenTcp("127.0.0.1", 0, &port, &error)
                                 : qm::http_sink::OpenUdpSocket("127.0.0.1", 0, false, &error);
  if (socket == net::kNoSocket) return 0;
  if (transport == Transport::kUdp) port = net::LocalPort(socket);
  net::Close(socket);
  return port;
}

// The multiplex id a test packet carries: a PAT's transport_stream_id, or the mark of a
// payload packet (bytes 4-5); -1 for anything else.
int MultiplexOf(const uint8_t* p) {
  if (p[0] != 0x47) return -2;
  const int pid = ((p[1] & 0x1F) << 8) | p[2];
  if (pid == 0) return (p[8] << 8) | p[9];
  if (pid == 0x100) return (p[4] << 8) | p[5];
  return -1;
}
bool IsPat(const uint8_t* p) { return p[0] == 0x47 && (((p[1] & 0x1F) << 8) | p[2]) == 0; }

// A raw HTTP client: sends one GET, reads the status and de-chunks the body as it arrives.
class RawClient {
 public:
  // `from`: the loopback address the request comes from (another viewer: another address).
  RawClient(int port, const std::string& path, const char* from = "127.0.0.1",
            const std::string& method = "GET") {
    uint32_t local = kLoopback;
    net::ParseIPv4(from, &local);
    socket_ = net::Connect(local, {kLoopback, static_cast<uint16_t>(port)});
    connected_ = socket_ != net::kNoSocket;
    const std::string request = method + " " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                                (method == "POST" ? "Content-Length: 0\r\n" : "") + "\r\n";
    if (connected_) connected_ = SendAll(request);
  }
  ~RawClient() { Close(); }
  void Close() {
    net::Close(socket_);
    socket_ = net::kNoSocket;
  }
  // Reads until the status line is in; the status code, or 0.
  int Status() {
    while (raw_.find("\r\n\r\n") == std::string::npos) {
      if (!ReadSome()) return 0;
    }
    const size_t end = raw_.find("\r\n\r\n");
    head_ = raw_.substr(0, end);
    raw_.erase(0, end + 4);
    return std::atoi(head_.c_str() + 9);
  }
  const std::string& head() const { return head_; }
  // What arrived after the head and was not read as chunks (the body of a plain response).
  const std::string& unchunked() const { return raw_; }
  // Reads until `bytes` of de-chunked body have arrived or the stream ends; the body so far.
  const std::string& ReadBody(size_t bytes) {
    while (body_.size() < bytes && !ended_) {
      Dechunk();
      if (body_.size() >= bytes || ended_) break;
      if (!ReadSome()) break;
    }
    return body_;
  }
  // Reads a plain (not chunked) body to the end of the connection; the body.
  const std::string& ReadPlainBody() {
    while (ReadSome()) {
    }
    return raw_;
  }
  // Reads to the end of the connection.
  void ReadToEnd() {
    while (ReadSome()) {
    }
    Dechunk();
  }
  bool endedWithLastChunk() const { return ended_; }
  const std::string& body() const { return body_; }
  bool connected() const { return connected_; }

 private:
  bool SendAll(const std::string& data) {
    size_t at = 0;
    while (at < data.size()) {
      const long sent = net::Send(socket_, data.data() + at, data.size() - at);
      if (sent > 0) {
        at += static_cast<size_t>(sent);
        continue;
      }
      net::PollEntry entry{socket_, net::kWritable, 0};
      if (sent != net::kWouldBlock || net::Poll(&entry, 1, 10000) <= 0) return false;
    }
    return true;
  }
  bool ReadSome() {
    if (socket_ == net::kNoSocket) return false;
    for (;;) {
      net::PollEntry entry{socket_, net::kReadable, 0};
      if (net::Poll(&entry, 1, 10000) <= 0) return false;
      char buffer[65536];
      const long got = net::Receive(socket_, buffer, sizeof buffer);
      if (got == net::kWouldBlock) continue;
      if (got <= 0) return false;
      raw_.append(buffer, static_cast<size_t>(got));
      return true;
    }
  }
  void Dechunk() {
    for (;;) {
      const size_t line = raw_.find("\r\n");
      if (line == std::string::npos) return;
      const size_t size = std::strtoul(raw_.c_str(), nullptr, 16);
      if (size == 0) {
        if (raw_.size() >= line + 4 && raw_.compare(line, 4, "\r\n\r\n") == 0) ended_ = true;
        return;
      }
      if (raw_.size() < line + 2 + size + 2) return;
      body_.append(raw_, line + 2, size);
      raw_.erase(0, line + 2 + size + 2);
    }
  }
  net::Socket socket_ = net::kNoSocket;
  bool connected_ = false;
  bool ended_ = false;
  std::string raw_, head_, body_;
};

// A plain HTTP/1.1 client for the sink's answers other than streams (which close the connection
// after a body of Content-Length bytes): one request per connection.
struct Response {
  int status = 0;
  std::string head;
  std::string body;
};
class TestHttpClient {
 public:
  explicit TestHttpClient(int port) : port_(port) {}
  std::optional<Response> Get(const std::string& path) { return Request("GET", path); }
  std::optional<Response> Post(const std::string& path) { return Request("POST", path); }

 private:
  std::optional<Response> Request(const std::string& method, const std::string& path) {
    RawClient client(port_, path, "127.0.0.1", method);
    Response response;
    response.status = client.Status();
    if (response.status == 0) return std::nullopt;
    response.head = client.head();
    response.body = client.ReadPlainBody();
    const std::regex length("\r\nContent-Length: ([0-9]+)", std::regex::icase);
    std::smatch match;
    if (!std::regex_search(response.head, match, length) ||
        std::stoul(match[1].str()) != response.body.size()) {
      ADD_FAILURE() << method << " " << path << ": the body does not match its Content-Length\n"
                    << response.head;
    }
    return response;
  }
  int port_;
};

class HttpSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_ + "/guide");
    port_ = FreePort();
    ASSERT_NE(port_, 0);
    WriteRegistry("");
    host_.channels = {
        {kWatched, u"Das Erste HD"}, {kOther, u"arte \"7\"\n"}, {kThird, u"Sch\u00f6ne Welt"}};
    host_.onChangeChannel = [this](int32_t frequency) {
      // The old channel's packets still in flight when the change is acknowledged.
      staleFrom_.store(current_.load());
      stale_.store(frequency != 0 ? 40 : 0);
      current_.store(frequency);
    };
    ASSERT_TRUE(host_.Load(kModule));
    host_.Start();
    feeder_ = std::thread([this] { Feed(); });
  }
  void TearDown() override {
    stopFeeding_.store(true);
    if (feeder_.joinable()) feeder_.join();
    host_.Stop();
    host_.Unload();
  }

  // The sink's registry key with Address, Port and `extra` values; EPG\EPGListingsDir set
  // (on Linux: the key is shared by the processes of the cases on Windows, where the guide's
  // case does not run). Discovery and SSDP are off and a released channel is released at once
  // unless `extra` says otherwise.
  void WriteRegistry(const std::string& extra, const std::string& address = "127.0.0.1") {
    char port[16];
    std::snprintf(port, sizeof port, "%08x", port_);
    std::ostringstream body;
#ifndef _WIN32
    body << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\EPG]\r\n"
            "\"EPGListingsDir\"=\""
         << dir_ << "/guide\\\\\"\r\n\r\n";
#endif
    body << "[HKEY_LOCAL_MACHINE\\" << SinkKey()
         << "]\r\n"
            "\"Address\"=\""
         << address << "\"\r\n\"Port\"=dword:" << port << "\r\n\"Discovery\"=dword:00000000\r\n"
         << (extra.find("\"SSDP\"") == std::string::npos ? "\"SSDP\"=dword:00000000\r\n" : "")
         << (extra.find("\"Linger\"") == std::string::npos ? "\"Linger\"=dword:00000000\r\n" : "")
         << extra;
    registry_.Write(body.str());
  }

  // The host's stream of the tuned channel: a PAT then payload packets marked with the
  // multiplex id, paced like a live channel; after a change, some packets of the old one.
  void Feed() {
    std::vector<uint8_t> batch(10 * kPacket);
    while (!stopFeeding_.load()) {
      if (hold_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // pacing, not waiting
        continue;
      }
      int32_t frequency = current_.load();
      if (stale_.load() > 0 && staleFrom_.load() != 0) {
        frequency = staleFrom_.load();
        stale_.fetch_sub(1);
      }
      if (frequency != 0) {
        const uint16_t id = static_cast<uint16_t>(frequency / 100000);
        for (size_t i = 0; i < 10; ++i) {
          uint8_t* p = batch.data() + i * kPacket;
          std::memset(p, 0xFF, kPacket);
          p[0] = 0x47;
          if (i == 0) {
            const uint8_t pat[] = {0x40,
                                   0x00,
                                   0x10,
                                   0x00,
                                   0x00,
                                   0xB0,
                                   0x0D,
                                   static_cast<uint8_t>(id >> 8),
                                   static_cast<uint8_t>(id)};
            std::memcpy(p + 1, pat, sizeof pat);
          } else {
            const uint8_t payload[] = {
                0x01,       0x00, 0x10, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                sequence_++};
            std::memcpy(p + 1, payload, sizeof payload);
          }
        }
        host_.Deliver(batch.data(), static_cast<int32_t>(batch.size()));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));  // pacing, not waiting
    }
  }

  TestHttpClient MakeClient() { return TestHttpClient(port_); }

  bool LogHas(const std::string& text) {
    for (const auto& line : host_.LogLines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  qm::sinks_test::TestRegistry registry_{"qm_http_sink_test"};
  const std::string dir_ = registry_.Dir().string();
  int port_ = 0;
  FakeSinkHost host_{qm::platform::Utf8ToUtf16(SinkKey())};
  std::thread feeder_;
  std::atomic<bool> stopFeeding_{false};
  std::atomic<bool> hold_{false};
  std::atomic<int32_t> current_{0};
  std::atomic<int32_t> staleFrom_{0};
  std::atomic<int> stale_{0};
  uint8_t sequence_ = 0;
};

TEST_F(HttpSinkTest, PlaylistListsMappedChannelsInIptvForm) {
  auto client = MakeClient();
  const auto res = client.Get("/playlist.m3u");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  const std::string kKodiMime = "#KODIPROP:mimetype=video/mp2t\n";
  // Ordered by channel number (the frequency in MHz); tvg-id is the guide's channel id; a
  // line break in a name becomes a blank and a quote in an attribute an apostrophe.
  EXPECT_EQ(res->body,
            "#EXTM3U x-tvg-url=\"" + base + "/guide.xml\"\n" +
                "#EXTINF:-1 tvg-id=\"474000000\" tvg-name=\"Sch\xC3\xB6ne Welt\" tvg-chno=\"474\","
                "Sch\xC3\xB6ne Welt\n" +
                kKodiMime + base + "/stream/474000000\n" +
                "#EXTINF:-1 tvg-id=\"506000000\" tvg-name=\"Das Erste HD\" tvg-chno=\"506\","
                "Das Erste HD\n" +
                kKodiMime + base + "/stream/506000000\n" +
                "#EXTINF:-1 tvg-id=\"514000000\" tvg-name=\"arte '7' \" tvg-chno=\"514\","
                "arte \"7\" \n" +
                kKodiMime + base + "/stream/514000000\n");
}

#ifndef _WIN32  // mdbgen through the shell, and the channel database through mdbtools
// group-title names the MyTheatre favourite list of each channel, read from the plug-in's
// frequency map and the channel database; a channel whose list is unknown has none.
TEST_F(HttpSinkTest, PlaylistGroupsChannelsByTheirFavouriteList) {
  std::filesystem::create_directories(dir_ + "/mt");
  std::filesystem::create_directories(dir_ + "/Sources/MyTheatre");
  std::ofstream(dir_ + "/db.json") << R"({"channels": [
      {"CHID": 1, "Name": "Sch\u00f6ne Welt", "NetID": 1, "TSID": 1, "SID": 1, "FavID": 1},
      {"CHID": 2, "Name": "Das Erste HD", "NetID": 1, "TSID": 1, "SID": 2, "FavID": 1},
      {"CHID": 3, "Name": "arte", "NetID": 1, "TSID": 1, "SID": 3, "FavID": 2}],
    "favorites": [{"FavID": 1, "Name": "TV"}, {"FavID": 2, "Name": "Radio"}]})";
  ASSERT_EQ(RunCommand(std::string(QM_BIN_DIR) + "/mdbgen '" + dir_ + "/db.json' '" + dir_ +
                       "/mt/channels.mdb'"),
            0);
  // 474 MHz is mapped to a channel the database lacks.
  std::ofstream(dir_ + "/Sources/MyTheatre/frequencies.ini", std::ios::binary)
      << "[Frequencies]\r\n474000 = 9\r\n506000 = 2\r\n514000 = 3\r\n";
  WriteRegistry("\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh]\r\n\"Install path\"=\"" + dir_ +
                "\"\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\Sources\\MyTheatre]\r\n"
                "\"ExecutableDir\"=\"" +
                dir_ + "/mt\"\r\n\"FrequencyMapFile\"=\"frequencies.ini\"\r\n");
  auto client = MakeClient();
  const auto res = client.Get("/playlist.m3u");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("tvg-chno=\"474\",Sch"), std::string::npos) << res->body;
  EXPECT_NE(res->body.find("tvg-chno=\"506\" group-title=\"TV\",Das Erste HD"), std::string::npos)
      << res->body;
  EXPECT_NE(res->body.find("tvg-chno=\"514\" group-title=\"Radio\",arte"), std::string::npos)
      << res->body;
}
#endif

TEST_F(HttpSinkTest, EmptyFrequencyMapIsReportedNotServedAsAnEmptyPlaylist) {
  host_.channels.clear();
  auto client = MakeClient();
  const auto res = client.Get("/playlist.m3u");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_NE(res->body.find("frequency map"), std::string::npos);
  EXPECT_TRUE(LogHas("Error. HttpSink::Playlist. The frequency map has no mapped channel"));
}

// One client watches; a second frequency from another address is refused with the network
// tuner's busy answer while it does; leaving releases the tuner.
TEST_F(HttpSinkTest, StreamsOneChannelRefusesAnotherAddressAndReleasesTheTuner) {
  RawClient watcher(port_, "/stream/506000000");
  ASSERT_EQ(watcher.Status(), 200);
  const std::string& body = watcher.ReadBody(kPacket * 20);
  ASSERT_GE(body.size(), kPacket * 20) << "the stream reaches the client";
  EXPECT_EQ(host_.Requests(), std::vector<int32_t>({kWatched}));
  EXPECT_TRUE(IsPat(reinterpret_cast<const uint8_t*>(body.data())))
      << "the stream starts with a table set";

  for (const char* path : {"/stream/514000000", "/auto/v514"}) {
    RawClient other(port_, path, "127.0.0.2");
    ASSERT_EQ(other.Status(), 503) << path;
    EXPECT_NE(other.head().find("\r\nX-HDHomeRun-Error: 805 All Tuners In Use"), std::string::npos)
        << other.head();
    other.ReadToEnd();
    EXPECT_NE(other.unchunked().find("frequency 506000000 is being watched"), std::string::npos)
        << other.unchunked();
  }
  EXPECT_EQ(host_.Requests().size(), 1u) << "a refused request does not touch the tuner";
  RawClient same(port_, "/stream/506000000", "127.0.0.2");
  EXPECT_EQ(same.Status(), 200) << "the channel being watched is shared";
  same.Close();

  watcher.Close();
  ASSERT_TRUE(host_.WaitForRequests(2)) << "the last client leaving releases the tuner";
  EXPECT_EQ(host_.Requests(), std::vector<int32_t>({kWatched, 0}));
}

// The viewer asks for the next channel before closing the last (as network tuner clients
// do): the old stream ends with its last chunk and the new one starts, with no error answer.
TEST_F(HttpSinkTest, SameAddressZapsWhileItsStreamIsOpen) {
  RawClient first(port_, "/stream/506000000");
  ASSERT_EQ(first.Status(), 200);
  ASSERT_GE(first.ReadBody(kPacket * 10).size(), kPacket * 10);
  RawClient second(port_, "/auto/v514");
  ASSERT_EQ(second.Status(), 200) << second.head();
  const std::string& body = second.ReadBody(kPacket * 30);
  ASSERT_GE(body.size(), kPacket * 30);
  const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
  EXPECT_TRUE(IsPat(bytes));
  for (size_t at = 0; at + kPacket <= body.size(); at += kPacket) {
    ASSERT_EQ(MultiplexOf(bytes + at), kOther / 100000) << "packet " << at / kPacket;
  }
  first.ReadToEnd();
  EXPECT_TRUE(first.endedWithLastChunk()) << "the old stream ends cleanly";
  EXPECT_EQ(host_.Requests(), std::vector<int32_t>({kWatched, kOther})) << "no release between";
  EXPECT_TRUE(LogHas("127.0.0.1 zaps from frequency 506000000 to 514000000"));
  // Another address is still refused while the zapped-to channel is watched.
  RawClient other(port_, "/stream/474000000", "127.0.0.2");
  EXPECT_EQ(other.Status(), 503);
}

// A released channel stays tuned for the linger: probing requests for it cost one channel
// change; after the linger the tuner is released.
TEST_F(HttpSinkTest, ReleasedChannelLingersThenIsReleased) {
  WriteRegistry("\"Linger\"=dword:00000bb8\r\n");  // 3 s
  host_.Stop();
  host_.Start();
  for (int probe = 0; probe < 4; ++probe) {
    RawClient client(port_, "/stream/506000000");
    ASSERT_EQ(client.Status(), 200) << "probe " << probe;
    ASSERT_GE(client.ReadBody(kPacket * 10).size(), kPacket * 10) << "probe " << probe;
  }
  EXPECT_EQ(host_.Requests(), std::vector<int32_t>({kWatched})) << "one change for four probes";
  // Another channel while it lingers is tuned at once, without a release first.
  {
    RawClient client(port_, "/stream/514000000", "127.0.0.2");
    ASSERT_EQ(client.Status(), 200);
    ASSERT_GE(client.ReadBody(kPacket * 10).size(), kPacket * 10);
  }
  ASSERT_TRUE(host_.WaitForRequests(3, std::chrono::seconds(30)));
  EXPECT_EQ(host_.Requests(), std::vector<int32_t>({kWatched, kOther, 0}));
  EXPECT_TRUE(LogHas("Last client of frequency 514000000 left; releasing the tuner"));
}

TEST_F(HttpSinkTest, AnswersUnknownFrequenciesAndFailedChangesClearly) {
  struct Case {
    const char* path;
    int changeResult;
    int status;
    size_t requests;
  };
  const Case cases[] = {
      {"/stream/999000000", 1, 404, 0},    // not in the map: no channel request
      {"/stream/0", 1, 404, 0},            //
      {"/stream/abc", 1, 404, 0},          //
      {"/stream/99999999999", 1, 404, 0},  // beyond 32 bits
      {"/nothing", 1, 404, 0},             //
      {"/stream/514000000", 0, 502, 1},    // mapped, but the host cannot change
  };
  for (const Case& c : cases) {
    host_.changeResult = c.changeResult;
    const size_t before = host_.Requests().size();
    RawClient client(port_, c.path);
    EXPECT_EQ(client.Status(), c.status) << c.path;
    EXPECT_EQ(host_.Requests().size() - before, c.requests) << c.path;
  }
  // The failed change left the tuner free: another frequency is served.
  host_.changeResult = 1;
  RawClient client(port_, "/stream/506000000");
  EXPECT_EQ(client.Status(), 200);
}

// A client that leaves while nothing flows (the host stalled) is noticed and the tuner freed.
TEST_F(HttpSinkTest, ClientLeavingAStalledStreamReleasesTheTuner) {
  {
    RawClient watcher(port_, "/stream/506000000");
    ASSERT_EQ(watcher.Status(), 200);
    ASSERT_GE(watcher.ReadBody(kPacket * 10).size(), kPacket * 10);
    hold_.store(true);  // the host delivers nothing from now on
  }
  ASSERT_TRUE(host_.WaitForRequests(2)) << "the tuner is released without any write";
  EXPECT_EQ(host_.Requests(), std::vector<int32_t>({kWatched, 0}));
  hold_.store(false);
  RawClient next(port_, "/stream/514000000");
  EXPECT_EQ(next.Status(), 200);
}

// Zapping: close one stream and open the next at once, many times; never refused.
TEST_F(HttpSinkTest, ZappingByClosingAndReopeningIsNeverRefused) {
  const int32_t channels[] = {kWatched, kOther, kThird};
  for (int round = 0; round < 12; ++round) {
    const int32_t frequency = channels[round % 3];
    RawClient client(port_, "/stream/" + std::to_string(frequency));
    ASSERT_EQ(client.Status(), 200) << "round " << round;
    const std::string& body = client.ReadBody(kPacket * 30);
    ASSERT_GE(body.size(), kPacket * 30) << "round " << round;
    // Only this channel's packets, from its PAT on, though the host still sends the old one.
    const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
    EXPECT_TRUE(IsPat(bytes)) << "round " << round;
    for (size_t at = 0; at + kPacket <= body.size(); at += kPacket) {
      ASSERT_EQ(MultiplexOf(bytes + at), frequency / 100000)
          << "round " << round << ", packet " << at / kPacket;
    }
  }
}

// Stop ends a running stream with its last chunk, returns, and makes no channel request.
TEST_F(HttpSinkTest, StopEndsStreamsCleanlyWithoutReleasingTheTuner) {
  RawClient watcher(port_, "/stream/506000000");
  ASSERT_EQ(watcher.Status(), 200);
  ASSERT_GE(watcher.ReadBody(kPacket).size(), kPacket);
  stopFeeding_.store(true);
  feeder_.join();
  host_.Stop();
  watcher.ReadToEnd();
  EXPECT_TRUE(watcher.endedWithLastChunk()) << "the chunked stream ends properly";
  EXPECT_EQ(host_.Requests(), std::vector<int32_t>({kWatched}));
}

// A second sink on the same port fails loudly instead of sharing the port.
TEST_F(HttpSinkTest, SecondInstanceOnTheSamePortFailsWithAClearMessage) {
  FakeSinkHost second{qm::platform::Utf8ToUtf16(SinkKey())};
  second.channels = {{kWatched, u"Other instance"}};
  ASSERT_TRUE(second.Load(kModule));
  testing::internal::CaptureStderr();
  second.Start();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Unable to listen on 127.0.0.1:" + std::to_string(port_)), std::string::npos)
      << err;
  bool logged = false;
  for (const auto& line : second.LogLines()) {
    logged |= line.find("Error. HttpSink::Start. Unable to listen") == 0;
  }
  EXPECT_TRUE(logged);
  for (int i = 0; i < 6; ++i) {
    auto client = MakeClient();
    const auto res = client.Get("/playlist.m3u");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body.find("Other instance"), std::string::npos) << "the first one answers";
  }
  second.Stop();
  second.Unload();
}

// A client that reads nothing: its queue is bounded and the dropping is logged.
TEST_F(HttpSinkTest, SlowClientIsBoundedAndReported) {
  RawClient slow(port_, "/stream/506000000");
  ASSERT_EQ(slow.Status(), 200);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!LogHas("cannot keep up") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling the log
  }
  EXPECT_TRUE(LogHas("Warning. HttpSink::Stream. Client 127.0.0.1:"));
  EXPECT_TRUE(LogHas("cannot keep up: its queue is full (4194304 bytes)"));
}

TEST_F(HttpSinkTest, NetworkTunerDocumentsNameThisSinksStreams) {
  const std::string id = qm::http_sink::DeviceIdText(qm::http_sink::WithCheckDigit(0x20261210));
  WriteRegistry("\"DeviceID\"=\"" + id + "\"\r\n\"FriendlyName\"=\"Stube\"\r\n");
  host_.Stop();
  host_.Start();
  auto client = MakeClient();
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  const auto discover = client.Get("/discover.json");
  ASSERT_TRUE(discover);
  const auto device = nlohmann::json::parse(discover->body);
  EXPECT_EQ(device["TunerCount"], 1);
  EXPECT_EQ(device["DeviceID"], id);
  EXPECT_EQ(device["FriendlyName"], "Stube");
  EXPECT_EQ(device["BaseURL"], base);
  EXPECT_EQ(device["LineupURL"], base + "/lineup.json");
  const auto lineup = nlohmann::json::parse(client.Get("/lineup.json")->body);
  ASSERT_EQ(lineup.size(), 3u);
  EXPECT_EQ(lineup[0]["GuideNumber"], "474");
  EXPECT_EQ(lineup[0]["GuideName"], "Sch\xC3\xB6ne Welt");
  EXPECT_EQ(lineup[0]["URL"], base + "/auto/v474");
  EXPECT_EQ(device["DeviceAuth"], qm::http_sink::kDeviceAuth);
  // Scans: acknowledged (a client marks a device that refuses them as missing), and the status
  // says one is possible and none runs.
  struct ScanCase {
    const char* path;
    int status;
  };
  const ScanCase scans[] = {{"/lineup.post?scan=start", 200},
                            {"/lineup.post?scan=abort", 200},
                            {"/lineup.post?scan=start&source=Antenna", 200},
                            {"/lineup.post?scan=later", 400}};
  for (const ScanCase& scan : scans) {
    const auto post = client.Post(scan.path);
    ASSERT_TRUE(post) << scan.path;
    EXPECT_EQ(post->status, scan.status) << scan.path;
    const auto status = nlohmann::json::parse(client.Get("/lineup_status.json")->body);
    EXPECT_EQ(status["ScanInProgress"], 0) << scan.path;
    EXPECT_EQ(status["ScanPossible"], 1) << scan.path;
  }
  // /auto/v<GuideNumber> is the channel's stream; an unknown number is the device's 404.
  RawClient unknown(port_, "/auto/v999");
  EXPECT_EQ(unknown.Status(), 404);
  EXPECT_NE(unknown.head().find("X-HDHomeRun-Error: 801"), std::string::npos) << unknown.head();
  RawClient stream(port_, "/auto/v474");
  ASSERT_EQ(stream.Status(), 200);
  ASSERT_GE(stream.ReadBody(kPacket * 10).size(), kPacket * 10);
  EXPECT_EQ(MultiplexOf(reinterpret_cast<const uint8_t*>(stream.body().data())), 4740);
  EXPECT_EQ(host_.Requests(), std::vector<int32_t>({kThird}));
}

TEST_F(HttpSinkTest, AnswersDiscoveryWithItsBaseUrlUnlessSwitchedOff) {
  const int udpPort = FreePort(Transport::kUdp);
  ASSERT_NE(udpPort, 0);
  for (const bool on : {true, false}) {
    WriteRegistry("\"Discovery\"=dword:0000000" + std::string(on ? "1" : "0") +
                  "\r\n\"DiscoveryPort\"=dword:" + ([&] {
                    char text[16];
                    std::snprintf(text, sizeof text, "%08x", udpPort);
                    return std::string(text);
                  })() +
                  "\r\n");
    host_.Stop();
    host_.Start();
    std::string error;
    if (!on) {
      // Switched off: the port is free for anyone.
      const net::Socket holder =
          qm::http_sink::OpenUdpSocket("127.0.0.1", static_cast<uint16_t>(udpPort), false, &error);
      EXPECT_NE(holder, net::kNoSocket) << error;
      net::Close(holder);
      continue;
    }
    const net::Socket asker = qm::http_sink::OpenUdpSocket("127.0.0.1", 0, false, &error);
    ASSERT_NE(asker, net::kNoSocket) << error;
    const auto request =
        qm::http_sink::BuildDiscoverRequest(qm::http_sink::kWildcard, qm::http_sink::kWildcard);
    ASSERT_TRUE(qm::http_sink::SendDatagram(asker, request.data(), request.size(),
                                            {kLoopback, static_cast<uint16_t>(udpPort)}));
    net::PollEntry entry{asker, net::kReadable, 0};
    ASSERT_EQ(net::Poll(&entry, 1, 10000), 1) << "the sink answers";
    uint8_t reply[1500];
    const auto got = qm::http_sink::ReceiveDatagram(asker, reply, sizeof reply);
    net::Close(asker);
    ASSERT_TRUE(got);
    const auto records = qm::http_sink::ParseDiscoverReply(reply, got->length);
    ASSERT_TRUE(records);
    std::string baseUrl, auth;
    for (const auto& [tag, value] : *records) {
      if (tag == qm::http_sink::kTagBaseUrl) baseUrl.assign(value.begin(), value.end());
      if (tag == qm::http_sink::kTagDeviceAuth) auth.assign(value.begin(), value.end());
    }
    EXPECT_EQ(baseUrl, "http://127.0.0.1:" + std::to_string(port_));
    EXPECT_EQ(auth, qm::http_sink::kDeviceAuth) << "the same as discover.json's DeviceAuth";
  }
}

#ifndef _WIN32  // network namespaces, hdhomerun_config and gssdp-discover are Linux's
// Output of a command, stdout and stderr.
std::string CommandOutput(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  ::pclose(pipe);
  return output;
}

// The tests below run through netns_test.sh, which sets up a private network of two
// namespaces: the sink's, with QM_NETNS_ADDRESS on its veth end, and a peer reached by
// prefixing a command with QM_NETNS_PEER (its interface: QM_NETNS_PEER_IF).
struct PrivateNetwork {
  const char* address = ::getenv("QM_NETNS_ADDRESS");
  const char* peer = ::getenv("QM_NETNS_PEER");
  const char* peerInterface = ::getenv("QM_NETNS_PEER_IF");
  bool available() const { return address != nullptr && peer != nullptr && peerInterface; }
};

// `hdhomerun_config discover` lists the sink with its id and address; its discover.json then
// names the base URL there.
TEST_F(HttpSinkTest, HdhomerunConfigDiscoversTheSink) {
  const PrivateNetwork net;
  if (!net.available()) GTEST_SKIP() << "runs through netns_test.sh (ctest -R http_sink_netns)";
  if (RunCommand("command -v hdhomerun_config >/dev/null") != 0) {
    GTEST_SKIP() << "hdhomerun_config (Debian package hdhomerun-config) is not installed";
  }
  // Every interface of the private network listens.
  WriteRegistry("\"Discovery\"=dword:00000001\r\n", "0.0.0.0");
  host_.Stop();
  host_.Start();
  const std::string output = CommandOutput(std::string(net.peer) + " hdhomerun_config discover");
  const std::string id = qm::http_sink::DeviceIdText(0x1051A1BC);
  EXPECT_NE(output.find(id), std::string::npos) << output;
  EXPECT_NE(output.find(net.address), std::string::npos) << output;
  std::printf("hdhomerun_config discover: %s", output.c_str());
  httplib::Client http(net.address, port_);
  const auto discover = http.Get("/discover.json");
  ASSERT_TRUE(discover);
  EXPECT_EQ(nlohmann::json::parse(discover->body)["BaseURL"],
            "http://" + std::string(net.address) + ":" + std::to_string(port_));
}

// A UDP socket on the SSDP port (shared, as UPnP programs share it) in the group on the
// interface of `address`: it hears the announcements sent there.
int SsdpGroupSocket(const char* address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(qm::http_sink::kSsdpPort);
  bound.sin_addr.s_addr = htonl(INADDR_ANY);
  ip_mreq membership{};
  ::inet_pton(AF_INET, qm::http_sink::kSsdpGroup, &membership.imr_multiaddr);
  ::inet_pton(AF_INET, address, &membership.imr_interface);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Packets arriving on `fd` until one holds every text of `wanted` (or 10 s without one); the
// packets read, the last the one that matched.
std::vector<std::string> ReceiveUntil(int fd, const std::vector<std::string>& wanted) {
  std::vector<std::string> packets;
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 10000) <= 0) return packets;
    char buffer[2048];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return packets;
    packets.emplace_back(buffer, static_cast<size_t>(got));
    bool all = true;
    for (const auto& text : wanted) all &= packets.back().find(text) != std::string::npos;
    if (all) return packets;
  }
}

std::string Joined(const std::vector<std::string>& packets) {
  std::string text;
  for (const auto& packet : packets) text += packet + "----\n";
  return text;
}

// The sink announces itself on its interface, answers searches there (from this namespace
// and from gssdp-discover on the peer) with the LOCATION of a valid /device.xml, and says
// goodbye at Stop.
TEST_F(HttpSinkTest, SsdpClientsFindTheSinkOnTheNetwork) {
  const PrivateNetwork net;
  if (!net.available()) GTEST_SKIP() << "runs through netns_test.sh (ctest -R http_sink_netns)";
  const std::string location =
      "LOCATION: http://" + std::string(net.address) + ":" + std::to_string(port_) + "/device.xml";
  const int group = SsdpGroupSocket(net.address);
  ASSERT_GE(group, 0) << std::strerror(errno);
  WriteRegistry("\"SSDP\"=dword:00000001\r\n", net.address);
  host_.Stop();
  host_.Start();
  EXPECT_TRUE(LogHas("Answering UPnP (SSDP) discovery as uuid:1051a1bc-"));
  const auto alive = ReceiveUntil(group, {"NOTIFY * HTTP/1.1", "NTS: ssdp:alive",
                                          "NT: urn:schemas-upnp-org:device:MediaServer:1"});
  ASSERT_FALSE(alive.empty());
  EXPECT_NE(alive.back().find(location), std::string::npos) << Joined(alive);

  // A search of our own: one answer per target for ssdp:all, each with the location.
  const int searcher = ::socket(AF_INET, SOCK_DGRAM, 0);
  in_addr via{};
  ::inet_pton(AF_INET, net.address, &via);
  ::setsockopt(searcher, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(qm::http_sink::kSsdpPort);
  ::inet_pton(AF_INET, qm::http_sink::kSsdpGroup, &to.sin_addr);
  const std::string search =
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: "
      "1\r\nST: ssdp:all\r\n\r\n";
  ASSERT_GT(::sendto(searcher, search.data(), search.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
            0);
  std::set<std::string> targets;
  const std::string udn = qm::http_sink::DeviceUdn(0x1051A1BC);
  for (int answer = 0; answer < 3; ++answer) {
    const auto got = ReceiveUntil(searcher, {"HTTP/1.1 200 OK"});
    ASSERT_FALSE(got.empty()) << "answer " << answer;
    EXPECT_NE(got.back().find(location), std::string::npos) << got.back();
    EXPECT_NE(got.back().find("USN: " + udn), std::string::npos) << got.back();
    const size_t st = got.back().find("\r\nST: ");
    ASSERT_NE(st, std::string::npos);
    targets.insert(got.back().substr(st + 6, got.back().find("\r\n", st + 2) - st - 6));
  }
  ::close(searcher);
  EXPECT_EQ(targets,
            (std::set<std::string>{"upnp:rootdevice", udn, qm::http_sink::kMediaServerType}));

  // An SSDP client nobody here wrote, on the other machine of the network.
  if (RunCommand("command -v gssdp-discover >/dev/null") == 0) {
    const std::string output =
        CommandOutput(std::string(net.peer) + " gssdp-discover -i " + net.peerInterface +
                      " -n 3 -m available -t urn:schemas-upnp-org:device:MediaServer:1");
    std::printf("gssdp-discover: %s", output.c_str());
    EXPECT_NE(output.find("Location: http://" + std::string(net.address) + ":" +
                          std::to_string(port_) + "/device.xml"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find(udn), std::string::npos) << output;
  } else {
    std::printf("gssdp-discover (Debian package gupnp-tools) is not installed: not run\n");
  }

  // The description the location names.
  httplib::Client http(net.address, port_);
  const auto description = http.Get("/device.xml");
  ASSERT_TRUE(description);
  EXPECT_EQ(description->status, 200);
  pugi::xml_document document;
  ASSERT_TRUE(document.load_string(description->body.c_str())) << description->body;
  const auto device = document.child("root").child("device");
  EXPECT_STREQ(device.child_value("deviceType"), qm::http_sink::kMediaServerType);
  EXPECT_EQ(device.child_value("UDN"), udn);
  EXPECT_STREQ(device.child_value("serialNumber"), "1051A1BC");
  EXPECT_STREQ(document.child("root").child_value("URLBase"),
               ("http://" + std::string(net.address) + ":" + std::to_string(port_)).c_str());

  host_.Stop();
  const auto byebye = ReceiveUntil(group, {"NTS: ssdp:byebye", "NT: upnp:rootdevice"});
  ASSERT_FALSE(byebye.empty());
  EXPECT_NE(byebye.back().find("USN: " + udn + "::upnp:rootdevice"), std::string::npos)
      << Joined(byebye);
  ::close(group);
}

#endif

// A sink on loopback announces nothing; a port that cannot be had is a clear line, not a
// failed start.
TEST_F(HttpSinkTest, SsdpStaysOffOnLoopbackAndAPortProblemIsNotFatal) {
  WriteRegistry("\"SSDP\"=dword:00000001\r\n");
  host_.Stop();
  host_.Start();
  EXPECT_TRUE(LogHas("No UPnP (SSDP) announcements: the sink listens on a loopback address"));
#ifndef _WIN32  // the rest needs the private network of netns_test.sh
  const PrivateNetwork net;
  if (!net.available()) return;
  // Another program holds the port alone (no sharing).
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(1901);
  bound.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  WriteRegistry("\"SSDP\"=dword:00000001\r\n\"SSDPPort\"=dword:0000076d\r\n", net.address);
  testing::internal::CaptureStderr();
  host_.Stop();
  host_.Start();
  const std::string err = testing::internal::GetCapturedStderr();
  ::close(holder);
  EXPECT_NE(err.find("Unable to answer UPnP (SSDP) discovery on UDP port 1901: the port is "
                     "already in use by another program"),
            std::string::npos)
      << err;
  httplib::Client http(net.address, port_);
  const auto playlist = http.Get("/playlist.m3u");
  ASSERT_TRUE(playlist) << "the sink serves on";
  EXPECT_EQ(playlist->status, 200);
#endif
}

#ifndef _WIN32  // xmllint
constexpr char kXmltvDtd[] = "/usr/share/xmltv/xmltv.dtd";

// The guide merges the listing files into one document valid against the XMLTV DTD, with the
// playlist's channel ids and explicit UTC offsets, and shows new listings at the next fetch.
TEST_F(HttpSinkTest, GuideMergesListingFilesIntoOneValidDocument) {
  if (RunCommand("command -v xmllint >/dev/null") != 0 || !std::filesystem::exists(kXmltvDtd)) {
    GTEST_SKIP() << "xmllint or the XMLTV DTD (xmltv-util) is not installed";
  }
  auto client = MakeClient();
  const std::string guideFile = dir_ + "/guide.xml";
  auto fetch = [&] {
    const auto res = client.Get("/guide.xml");
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    std::ofstream(guideFile, std::ios::binary) << res->body;
    return res->body;
  };
  const std::string validate =
      std::string("xmllint --noout --dtdvalid ") + kXmltvDtd + " " + guideFile;
  // No scan yet: still a valid document, with every channel.
  std::string guide = fetch();
  EXPECT_EQ(RunCommand(validate), 0) << guide;
  EXPECT_NE(guide.find("<channel id=\"474000000\">"), std::string::npos) << guide;

  // A listing as the plug-in writes it: local times without offset, the channel named by its
  // display name, title/desc pairs per descriptor, then a category.
  std::ofstream(dir_ + "/guide/506000000.xml", std::ios::binary)
      << "<?xml version=\"1.0\" encoding=\"UTF-16\"?><tv generator-info-name=\"Quillmarsh\">"
         "<channel id=\"Das Erste HD\" frequency=\"506000000\"><display-name>Das Erste HD"
         "</display-name></channel>"
         "<programme channel=\"Das Erste HD\" start=\"20250115203000\" stop=\"20250115211500\">"
         "<title lang=\"deu\">Tagesschau &amp; Wetter</title><desc lang=\"deu\">Nachrichten</desc>"
         "<title lang=\"eng\">News</title><desc lang=\"eng\"></desc>"
         "<category lang=\"eng\">News</category><category lang=\"en\">Edicational</category>"
         "<category lang=\"en\">Politics/Ecomonics</category></programme>"
         "<programme channel=\"Das Erste HD\" start=\"20250715211500\" stop=\"20250715220000\">"
         "<title lang=\"deu\">Sch\xC3\xB6ner Film</title></programme>"
         "<programme channel=\"Das Erste HD\" start=\"bad\" stop=\"20250715220000\">"
         "<title lang=\"deu\">Broken</title></programme></tv>";
  guide = fetch();
  EXPECT_EQ(RunCommand(validate), 0) << guide;
  EXPECT_NE(guide.find("channel=\"506000000\""), std::string::npos) << guide;
  EXPECT_NE(guide.find(">Educational</category>"), std::string::npos) << guide;
  EXPECT_NE(guide.find(">Politics/Economics</category>"), std::string::npos) << guide;
  EXPECT_EQ(guide.find("Edicational"), std::string::npos);
  EXPECT_EQ(guide.find("Ecomonics"), std::string::npos);
  EXPECT_EQ(guide.find("Broken"), std::string::npos)
      << "a programme without a valid time is left out";
  EXPECT_EQ(guide.find("frequency="), std::string::npos) << "no attribute the DTD lacks";
  EXPECT_EQ(guide.find("channel=\"Das Erste HD\""), std::string::npos);
  // Times carry the offset of the machine's time zone at that date.
  const std::regex stamp("start=\"20250115203000 [+-][0-9]{4}\"");
  EXPECT_TRUE(std::regex_search(guide, stamp)) << guide;

  // A new scan's file appears at the next fetch, without a restart; Latin-1 bytes become UTF-8.
  std::ofstream(dir_ + "/guide/474000000.xml", std::ios::binary)
      << "<?xml version=\"1.0\" encoding=\"UTF-16\"?><tv><programme channel=\"x\" "
         "start=\"20250115060000\"><title lang=\"deu\">Fr\xFC"
         "hst\xFC"
         "ck</title></programme></tv>";
  guide = fetch();
  EXPECT_EQ(RunCommand(validate), 0) << guide;
  EXPECT_NE(guide.find("Fr\xC3\xBChst\xC3\xBC"
                       "ck"),
            std::string::npos)
      << guide;
  EXPECT_NE(guide.find("channel=\"474000000\""), std::string::npos);

  // The guide's channel ids are the playlist's tvg-ids.
  const std::string playlist = client.Get("/playlist.m3u")->body;
  for (const char* id : {"474000000", "506000000", "514000000"}) {
    EXPECT_NE(playlist.find(std::string("tvg-id=\"") + id + "\""), std::string::npos);
    EXPECT_NE(guide.find(std::string("<channel id=\"") + id + "\">"), std::string::npos);
  }
}

#endif

}  // namespace
