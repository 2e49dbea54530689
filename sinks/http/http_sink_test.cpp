#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "sinks/support/fake_sink_host.h"

namespace {

using qm::sinks_test::FakeSinkHost;

constexpr int32_t kWatched = 506000000;
constexpr int32_t kOther = 514000000;

// A loopback port nobody listens on right now.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

class HttpSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dirTemplate[] = "/tmp/qm_http_sink_test_XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    dir_ = dirTemplate;
    port_ = FreePort();
    ASSERT_NE(port_, 0);
    const std::string path = dir_ + "/quillmarsh.reg";
    char port[16];
    std::snprintf(port, sizeof port, "%08x", port_);
    std::ofstream(path, std::ios::binary)
        << "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\Sinks\\Http]\r\n"
           "\"Address\"=\"127.0.0.1\"\r\n\"Port\"=dword:"
        << port << "\r\n";
    ::setenv("QUILLMARSH_REGISTRY", path.c_str(), 1);

    host_.channels = {{kWatched, u"Das Erste HD"}, {kOther, u"arte \"7\"\n"}};
    ASSERT_TRUE(host_.Load(QM_LIB_DIR "/HttpSink.so"));
    host_.Start();
    // The host's stream: packets numbered by their second byte, paced like a live channel.
    feeder_ = std::thread([this] {
      std::vector<uint8_t> packet(188, 0xFF);
      packet[0] = 0x47;
      while (!stopFeeding_.load()) {
        packet[1] = sequence_++;
        host_.Deliver(packet.data(), static_cast<int32_t>(packet.size()));
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // pacing, not waiting
      }
    });
  }
  void TearDown() override {
    stopFeeding_.store(true);
    if (feeder_.joinable()) feeder_.join();
    host_.Stop();
    host_.Unload();
    ::unsetenv("QUILLMARSH_REGISTRY");
    std::filesystem::remove_all(dir_);
  }

  httplib::Client MakeClient() {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(10, 0);
    return client;
  }

  std::string dir_;
  int port_ = 0;
  FakeSinkHost host_{u"SOFTWARE\\Quillmarsh\\Sinks\\Http"};
  std::thread feeder_;
  std::atomic<bool> stopFeeding_{false};
  uint8_t sequence_ = 0;
};

TEST_F(HttpSinkTest, PlaylistListsMappedChannels) {
  auto client = MakeClient();
  const auto res = client.Get("/playlist.m3u");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const std::string base = "http://127.0.0.1:" + std::to_string(port_) + "/stream/";
  // tvg-id is the channel name, the channel id of the XMLTV listings, so players match the
  // guide; a line break in a name becomes a blank and a quote in the attribute an apostrophe.
  EXPECT_EQ(res->body,
            "#EXTM3U\n"
            "#EXTINF:-1 tvg-id=\"Das Erste HD\",Das Erste HD\n" +
                base + "506000000\n" + "#EXTINF:-1 tvg-id=\"arte '7' \",arte \"7\" \n" + base +
                "514000000\n");
}

// One client watches; a second frequency is refused while it does; leaving releases the tuner.
TEST_F(HttpSinkTest, StreamsOneChannelRefusesAnotherAndReleasesTheTuner) {
  std::atomic<size_t> received{0};
  std::atomic<bool> leave{false};
  std::string firstBytes;
  std::thread watcher([&] {
    auto client = MakeClient();
    const auto res = client.Get("/stream/506000000", [&](const char* data, size_t length) {
      if (firstBytes.size() < 188 * 4) firstBytes.append(data, length);
      received += length;
      return !leave.load();
    });
  });
  ASSERT_TRUE(host_.WaitForRequests(1));
  EXPECT_EQ(host_.Requests(), std::vector<int32_t>({kWatched}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (received.load() < 188 * 20 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_GE(received.load(), 188u * 20) << "the stream reaches the client";

  auto other = MakeClient();
  const auto refused = other.Get("/stream/514000000");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_NE(refused->body.find("frequency 506000000 is being watched"), std::string::npos)
      << refused->body;
  EXPECT_EQ(host_.Requests().size(), 1u) << "a refused request does not touch the tuner";

  leave.store(true);
  watcher.join();
  ASSERT_TRUE(host_.WaitForRequests(2)) << "the last client leaving releases the tuner";
  EXPECT_EQ(host_.Requests(), std::vector<int32_t>({kWatched, 0}));

  ASSERT_GE(firstBytes.size(), 188u * 2);
  EXPECT_EQ(static_cast<uint8_t>(firstBytes[0]), 0x47);
  EXPECT_EQ(static_cast<uint8_t>(firstBytes[188]), 0x47);
  EXPECT_EQ(static_cast<uint8_t>(firstBytes[188 + 1]),
            static_cast<uint8_t>(static_cast<uint8_t>(firstBytes[1]) + 1))
      << "packets arrive whole and in order";

  // Now the other frequency may be watched.
  std::atomic<bool> gotData{false};
  auto again = MakeClient();
  again.Get("/stream/514000000", [&](const char*, size_t) {
    gotData.store(true);
    return false;
  });
  EXPECT_TRUE(gotData.load());
  ASSERT_TRUE(host_.WaitForRequests(4));
  EXPECT_EQ(host_.Requests(), std::vector<int32_t>({kWatched, 0, kOther, 0}));
}

TEST_F(HttpSinkTest, FailedChannelChangeAnswers502) {
  host_.changeResult = 0;
  auto client = MakeClient();
  const auto res = client.Get("/stream/999000000");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(host_.Requests(), std::vector<int32_t>({999000000}));
  // The tuner was never ours: a later request for another frequency is not refused.
  host_.changeResult = 1;
  client.Get("/stream/514000000", [](const char*, size_t) { return false; });
  ASSERT_TRUE(host_.WaitForRequests(3));
  EXPECT_EQ(host_.Requests(), std::vector<int32_t>({999000000, kOther, 0}));
}

// Stop ends a running stream, returns, and makes no channel request.
TEST_F(HttpSinkTest, StopEndsStreamsWithoutReleasingTheTuner) {
  std::atomic<size_t> received{0};
  std::thread watcher([&] {
    auto client = MakeClient();
    client.Get("/stream/506000000", [&](const char*, size_t length) {
      received += length;
      return true;
    });
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (received.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_GT(received.load(), 0u);
  host_.Stop();
  watcher.join();  // the server closed the stream
  EXPECT_EQ(host_.Requests(), std::vector<int32_t>({kWatched}));
}

}  // namespace
