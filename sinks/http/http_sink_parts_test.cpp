// The HTTP sink's parts on their own: request parsing, channel numbers, guide times and text,
// discovery packets, and the client streams' packet routing and memory bound.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <tuple>
#include <vector>

#include "sinks/http/channel_list.h"
#include "sinks/http/client_streams.h"
#include "sinks/http/guide_merge.h"
#include "sinks/http/hdhomerun_discovery.h"
#include "sinks/http/hdhomerun_lineup.h"
#include "sinks/http/http_request.h"
#include "sinks/http/net_socket.h"
#include "sinks/http/playlist.h"
#include "sinks/http/service_catalog.h"
#include "sinks/http/ssdp.h"
#include "tests/support/await.h"

namespace {

using namespace qm::http_sink;

// The client streams' wake-up sockets need Winsock on Windows.
const net::NetworkSession network;

// The process's time zone: `zone` as TZ, or TZ unset for nullptr.
void SetTimeZone(const char* zone) {
#ifdef _WIN32
  ::_putenv_s("TZ", zone != nullptr ? zone : "");
  ::_tzset();
#else
  // The environment alone changes nothing for certain: tzset below makes the C library read TZ
  // again. The 1 lets setenv replace a value that is already there.
  if (zone != nullptr) {
    ::setenv("TZ", zone, 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
#endif
}

// Central European time, in the spelling each C library reads (the Windows C library has no
// zone database; its rules for the summer time agree with the EU's on the dates below).
#ifdef _WIN32
constexpr char kBerlin[] = "CET-1CEST";
#else
// A name from the system's zone database, which also holds the dates on which summer time starts
// and ends.
constexpr char kBerlin[] = "Europe/Berlin";
#endif

// Runs a table of request heads through ParseRequestHead, then looks closer at header and query
// lookup on one accepted head. The heads are passed without the closing empty line, just as
// ReadHead cuts them.
TEST(HttpRequestTest, ParsesOrRefusesRequestHeads) {
  struct Case {
    const char* head;
    bool ok;
    const char* path;
    const char* query;
  };
  // The refused heads each break one rule: a cut-off escape, an escaped NUL, a path without its
  // slash, an unsupported version, two blanks in a row, a header line without a colon, a bracket
  // in the method, and no text at all.
  const Case cases[] = {
      {"GET /stream/474000000 HTTP/1.1\r\nHost: a:1", true, "/stream/474000000", ""},
      {"GET /lineup.post?scan=start HTTP/1.0", true, "/lineup.post", "scan=start"},
      {"GET /a%20b HTTP/1.1", true, "/a b", ""},
      {"GET /a%2 HTTP/1.1", false, "", ""},
      {"GET /a%00 HTTP/1.1", false, "", ""},
      {"GET stream HTTP/1.1", false, "", ""},
      {"GET /x HTTP/2.0", false, "", ""},
      {"GET  /x HTTP/1.1", false, "", ""},
      {"GET /x HTTP/1.1\r\nno colon here", false, "", ""},
      {"G(T /x HTTP/1.1", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    EXPECT_EQ(ParseRequestHead(c.head, request), c.ok) << c.head;
    // Path and query are compared only for accepted heads, so the test asks nothing of the request
    // after a refusal.
    if (c.ok) {
      EXPECT_EQ(request.path, c.path) << c.head;
      EXPECT_EQ(request.query, c.query) << c.head;
    }
  }
  HttpRequest request;
  ASSERT_TRUE(
      ParseRequestHead("POST /lineup.post?x=1&scan=abort HTTP/1.1\r\nHOST:  h:2 ", request));
  // The name is found in another case, the blanks around the value are gone, and the colon inside
  // "h:2" survives because only the first one separates name and value.
  EXPECT_EQ(request.Header("host"), "h:2");
  EXPECT_EQ(request.QueryValue("scan"), "abort");
  // A missing parameter reads as empty text, so callers cannot tell it from one that is present
  // without a value.
  EXPECT_EQ(request.QueryValue("none"), "");
}

TEST(ChannelListTest, NumbersAreTheFrequencyInMegahertzAndOrderTheList) {
  // The number is the frequency divided by 1000000 with trailing zeros dropped: 474500000 gives
  // "474.5", 474000000 gives "474" without a point.
  const std::pair<int32_t, const char*> numbers[] = {
      {474000000, "474"}, {474500000, "474.5"}, {52000000, "52"}, {1234567, "1.234567"}};
  for (const auto& [frequency, text] : numbers) EXPECT_EQ(ChannelNumberOf(frequency), text);
  // Five entries go in and three come out: frequency 0 and the second 506000000 are dropped. The
  // input is out of order on purpose, since the result must be sorted by frequency.
  const auto list = MakeChannelList({{506000000, "Zwei"},
                                     {474000000, "Eins\nneu"},
                                     {506000000, "dup"},
                                     {0, "none"},
                                     {482000000, ""}});
  // Fatal on purpose: the checks below index up to list[2] and would read past the end of a
  // shorter list.
  ASSERT_EQ(list.size(), 3u);
  // A line break in a name becomes a blank, because the playlist puts each name on a single line.
  EXPECT_EQ(list[0].name, "Eins neu");
  // An empty name is replaced by one made from the frequency, so the entry still has something to
  // show.
  EXPECT_EQ(list[1].name, "Frequency 482000000");
  EXPECT_EQ(list[2].id, "506000000");
  EXPECT_EQ(list[2].number, "506");
}

TEST(PlaylistTest, IptvFormWithGuideUrlAndQuotesKeptOutOfAttributes) {
  const auto list = MakeChannelList({{474000000, "Tagesschau \"24\""}});
  // Double quotes would end the tvg-name attribute early, so they become single quotes there. The
  // title after the comma is not quoted and keeps them.
  EXPECT_EQ(MakePlaylist(list, "http://h:1"),
            "#EXTM3U x-tvg-url=\"http://h:1/guide.xml\"\n"
            "#EXTINF:-1 tvg-id=\"474000000\" tvg-name=\"Tagesschau '24'\" tvg-chno=\"474\","
            "Tagesschau \"24\"\n#KODIPROP:mimetype=video/mp2t\nhttp://h:1/stream/474000000\n");
}

// Puts the process into Central European time for one test and restores the earlier zone
// afterwards. TZ belongs to the whole process, so a zone left behind would change the results of
// later tests.
class LocalTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied at once, because SetTimeZone below changes the variable and the pointer from getenv
    // may then no longer be valid.
    if (tz != nullptr) saved_ = tz;
    // Kept apart from saved_ so that TearDown can tell an unset TZ from one that was set to empty
    // text.
    hadTz_ = tz != nullptr;
    SetTimeZone(kBerlin);
  }
  void TearDown() override { SetTimeZone(hadTz_ ? saved_.c_str() : nullptr); }
  std::string saved_;
  bool hadTz_ = false;
};

TEST_F(LocalTimeTest, ListingTimesGetTheirUtcOffset) {
  // Fourteen digits without an offset are local time and get the offset in force on that date, not
  // today's. An offset already given is kept. Thirteen digits, or a letter at the end, yield no
  // value. The date in 2040 lies beyond what a signed 32-bit count of seconds since 1970 can hold.
  const std::pair<const char*, const char*> cases[] = {
      {"20250115203000", "20250115203000 +0100"},  // winter
      {"20250715203000", "20250715203000 +0200"},  // summer
      {"20400101000000", "20400101000000 +0100"},  // after 2038
      {"20250115203000 -0500", "20250115203000 -0500"},
      {"2025011520300", nullptr},
      {"2025011520300x", nullptr},
      {"20250115203000Z", nullptr},
  };
  for (const auto& [in, out] : cases) {
    const auto converted = WithUtcOffset(in);
    if (out == nullptr) {
      EXPECT_FALSE(converted) << in;
    } else {
      ASSERT_TRUE(converted) << in;
      EXPECT_EQ(*converted, out);
    }
  }
}

TEST(GuideTextTest, KeepsUtf8ReadsOtherBytesAsLatin1AndDropsWhatXmlCannotHold) {
  EXPECT_EQ(XmlSafeText("Caf\xC3\xA9"), "Caf\xC3\xA9");
  // A lone E9 is not valid UTF-8, so it is read as Latin-1, where it is the same letter, and comes
  // out as the two bytes C3 A9.
  EXPECT_EQ(XmlSafeText("Caf\xE9"), "Caf\xC3\xA9");
  // The literal is split because "\x01b" would be read as one longer escape. The length 4 covers
  // a, 01, b and 1B; the two control characters are dropped.
  EXPECT_EQ(XmlSafeText(std::string("a\x01"
                                    "b\x1b",
                                    4)),
            "ab");
  // The three bytes are well-formed UTF-8 for U+FFFF, a code point XML 1.0 does not allow, so
  // valid encoding alone is not enough to keep them.
  EXPECT_EQ(XmlSafeText("x\xEF\xBF\xBFy"), "xy");
}

// The bytes `hdhomerun_config discover` sends (captured from it): a wildcard request.
const uint8_t kCapturedRequest[] = {0x00, 0x02, 0x00, 0x0c, 0x01, 0x04, 0xff, 0xff, 0xff, 0xff,
                                    0x02, 0x04, 0xff, 0xff, 0xff, 0xff, 0x73, 0xcc, 0x7d, 0x8f};

// Holds both directions against bytes from a real client. A parser and a builder tested only
// against each other could share the same mistake and still agree.
TEST(DiscoveryPacketTest, ReadsTheRequestOfTheRealClientAndBuildsTheSameBytes) {
  const auto request = ParseDiscoverRequest(kCapturedRequest, sizeof kCapturedRequest);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->deviceType, kWildcard);
  EXPECT_EQ(request->deviceId, kWildcard);
  const auto built = BuildDiscoverRequest(kWildcard, kWildcard);
  EXPECT_EQ(built, std::vector<uint8_t>(std::begin(kCapturedRequest), std::end(kCapturedRequest)));
}

TEST(DiscoveryPacketTest, RefusesDamagedPackets) {
  std::vector<std::vector<uint8_t>> damaged;
  for (size_t i = 0; i < sizeof kCapturedRequest; ++i) {
    auto copy = std::vector<uint8_t>(std::begin(kCapturedRequest), std::end(kCapturedRequest));
    // Flips one bit in a different byte on each pass, so every position of the packet is shown to
    // matter: 20 damaged copies from 20 bytes.
    copy[i] ^= 0x10;
    damaged.push_back(copy);
  }
  damaged.push_back(std::vector<uint8_t>(kCapturedRequest, kCapturedRequest + 19));  // short
  // The empty packet may come with a null data pointer, so the parser has to go by the size before
  // it reads.
  damaged.push_back({});
  for (const auto& packet : damaged) {
    EXPECT_FALSE(ParseDiscoverRequest(packet.data(), packet.size()));
  }
}

TEST(DiscoveryPacketTest, ReplyCarriesIdTunerCountUrlsAndDeviceAuth) {
  const std::string base(200, 'u');  // long enough for a two-byte record length
  const auto reply = BuildDiscoverReply(0x1051A1B5, 1, base, "auth");
  const auto records = ParseDiscoverReply(reply.data(), reply.size());
  // Stops here if the reply does not parse, since the map below is built from the records.
  ASSERT_TRUE(records);
  // Sorted into a map by tag, so the test does not depend on the order of the records in the
  // reply.
  std::map<uint8_t, std::vector<uint8_t>> byTag(records->begin(), records->end());
  // The id is sent with its high byte first: 0x1051A1B5 becomes 10 51 A1 B5.
  EXPECT_EQ(byTag[kTagDeviceId], (std::vector<uint8_t>{0x10, 0x51, 0xA1, 0xB5}));
  EXPECT_EQ(byTag[kTagTunerCount], (std::vector<uint8_t>{1}));
  EXPECT_EQ(std::string(byTag[kTagBaseUrl].begin(), byTag[kTagBaseUrl].end()), base);
  EXPECT_EQ(std::string(byTag[kTagLineupUrl].begin(), byTag[kTagLineupUrl].end()),
            base + "/lineup.json");
  EXPECT_EQ(std::string(byTag[kTagDeviceAuth].begin(), byTag[kTagDeviceAuth].end()), "auth");
}

TEST(DiscoveryPacketTest, DeviceIdsCarryACheckDigit) {
  // The bases end in a zero digit because WithCheckDigit fills in the lowest four bits. The check
  // below confirms that the other 28 bits come back unchanged.
  for (uint32_t base : {0x10000000u, 0x1051A1B0u, 0xFFFFFFF0u, 0x12345670u}) {
    const uint32_t id = WithCheckDigit(base);
    EXPECT_TRUE(IsValidDeviceId(id)) << std::hex << id;
    // Changing the lowest bit alters only the check digit, and the id must then be refused.
    EXPECT_FALSE(IsValidDeviceId(id ^ 0x1)) << std::hex << id;
    EXPECT_EQ(id & 0xFFFFFFF0u, base);
  }
}

// Packets for the client streams: a PAT of a multiplex, and payload packets marked with it.
std::vector<uint8_t> Pat(uint16_t transportStreamId) {
  // Only the first ten bytes are set and the rest stays 0xFF. The transport stream id stands in
  // bytes 8 and 9, high byte first: 4740 is 0x1284, so 12 then 84.
  std::vector<uint8_t> packet(188, 0xFF);
  const uint8_t head[] = {0x47,
                          0x40,
                          0x00,
                          0x10,
                          0x00,
                          0x00,
                          0xB0,
                          0x0D,
                          static_cast<uint8_t>(transportStreamId >> 8),
                          static_cast<uint8_t>(transportStreamId)};
  std::memcpy(packet.data(), head, sizeof head);
  return packet;
}
std::vector<uint8_t> Payload(uint16_t transportStreamId) {
  // The id in the first two payload bytes is a marker for the test: it makes the packets of two
  // multiplexes differ, so a comparison shows whose packet got through.
  std::vector<uint8_t> packet(188, 0x00);
  packet[0] = 0x47;
  packet[1] = 0x01;
  packet[2] = 0x00;
  packet[3] = 0x10;
  packet[4] = static_cast<uint8_t>(transportStreamId >> 8);
  packet[5] = static_cast<uint8_t>(transportStreamId);
  return packet;
}
// Puts packets end to end in the given order, since Deliver and Observe take one buffer that may
// hold many packets.
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> packets) {
  std::vector<uint8_t> out;
  for (const auto& p : packets) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Gives each test a ClientStreams whose callbacks only record: tuning notes the frequency and
// succeeds, and the peer check reports everyone as present. A client's queue is bounded at eight
// packets, 1504 bytes, so a test can fill it with a few deliveries.
class ClientStreamsTest : public ::testing::Test {
 protected:
  // A linger of zero makes the last Leave release the tuner at once, so most tests can check the
  // requests without waiting.
  void SetUp() override { streams_.Reset(std::chrono::milliseconds(0)); }
  std::vector<int32_t> Requests() {
    std::lock_guard<std::mutex> guard(lock_);
    // Returns a copy made under the lock, so the caller can compare it while the linger thread may
    // still add to the list.
    return requests_;
  }
  bool Logged(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& line : log_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Guards what the callbacks record: a release after a linger comes from the linger thread.
  std::mutex lock_;
  // The tune requests in order; a 0 stands for the release of the tuner.
  std::vector<int32_t> requests_;
  std::vector<std::string> log_;
  // Declared after the lock and both lists, so it is destroyed before them and a late callback
  // cannot touch members that are gone.
  ClientStreams streams_{[this](int32_t f) {
                           std::lock_guard<std::mutex> guard(lock_);
                           requests_.push_back(f);
                           return true;
                         },
                         [this](bool, const std::string& text) {
                           std::lock_guard<std::mutex> guard(lock_);
                           log_.push_back(text);
                         },
                         [](int) { return false; }, 188 * 8};
  // The tests pair a frequency with the id frequency / 100000: 474000000 / 100000 = 4740. The
  // catalog tests use the same pairs.
  static constexpr int32_t kA = 474000000;  // transport stream id 4740
  static constexpr int32_t kB = 482000000;  // 4820
};

TEST_F(ClientStreamsTest, EachClientStartsAtItsOwnPatAndGetsOnlyItsMultiplex) {
  const auto joined = streams_.Join(kA, "c", -1);
  ASSERT_EQ(joined.outcome, ClientStreams::Outcome::kJoined);
  // Before its own PAT: another multiplex, and payload without a table set.
  const auto before = Join({Pat(4820), Payload(4820), Payload(4740)});
  // Nothing of this buffer may be queued. Even Payload(4740) has the right marker but comes before
  // any PAT of that multiplex.
  streams_.Deliver(before.data(), before.size());
  // The first payload still precedes the PAT and is skipped. Pat(4740) starts the stream, the next
  // payload is kept, and Pat(4820) ends it again: two of the five packets remain.
  const auto own = Join({Payload(4740), Pat(4740), Payload(4740), Pat(4820), Payload(4820)});
  streams_.Deliver(own.data(), own.size());
  std::deque<std::vector<uint8_t>> batch;
  ASSERT_TRUE(streams_.Take(*joined.client, batch));
  std::vector<uint8_t> received;
  // Joined into one buffer, because the test checks the bytes and not how they were split into
  // chunks.
  for (const auto& chunk : batch) received.insert(received.end(), chunk.begin(), chunk.end());
  EXPECT_EQ(received, Join({Pat(4740), Payload(4740)}));
}

TEST_F(ClientStreamsTest, QueueStaysWithinItsBoundAndReportsDropping) {
  const auto joined = streams_.Join(kA, "slow", -1);
  ASSERT_EQ(joined.outcome, ClientStreams::Outcome::kJoined);
  // One burst is four packets, 752 bytes. It starts with the PAT, so a client that has dropped
  // data can resume at the start of any burst.
  const auto burst = Join({Pat(4740), Payload(4740), Payload(4740), Payload(4740)});
  // Two bursts fill the bound, 2 x 752 = 1504 bytes, and the other three are dropped.
  for (int i = 0; i < 5; ++i) streams_.Deliver(burst.data(), burst.size());
  std::deque<std::vector<uint8_t>> batch;
  ASSERT_TRUE(streams_.Take(*joined.client, batch));
  size_t held = 0;
  for (const auto& chunk : batch) held += chunk.size();
  EXPECT_LE(held, 188u * 8) << "the bound counts every queued byte";
  EXPECT_EQ(held, 188u * 8);
  // Taken but not yet written still counts: nothing more fits.
  streams_.Deliver(burst.data(), burst.size());
  std::deque<std::vector<uint8_t>> more;
  // Take still returns true: an empty batch means that there is no data now, not that the stream
  // has ended.
  ASSERT_TRUE(streams_.Take(*joined.client, more));
  EXPECT_TRUE(more.empty());
  EXPECT_TRUE(Logged("cannot keep up"));
  // Once written, the client resumes at the next PAT.
  streams_.Written(*joined.client, held);
  streams_.Deliver(burst.data(), burst.size());
  ASSERT_TRUE(streams_.Take(*joined.client, more));
  ASSERT_FALSE(more.empty());
  // The burst belongs wholly to this client's multiplex and comes back as one chunk, beginning
  // with the PAT.
  EXPECT_EQ(more.front(), burst);
}

TEST_F(ClientStreamsTest, BusyWhileWatchedFreeWhenTheWatcherHasGone) {
  const auto first = streams_.Join(kA, "a", -1);
  ASSERT_EQ(first.outcome, ClientStreams::Outcome::kJoined);
  EXPECT_EQ(streams_.Join(kB, "b", -1).outcome, ClientStreams::Outcome::kBusy);
  // Marking the client as gone frees the tuner for another address before its handler has called
  // Leave.
  streams_.MarkGone(*first.client);
  const auto second = streams_.Join(kB, "b", -1);
  EXPECT_EQ(second.outcome, ClientStreams::Outcome::kJoined);
  streams_.Leave(first.client);  // late: must not release the new channel
  // The refused join made no tune request, and neither the change of channel nor the late Leave
  // added a release.
  EXPECT_EQ(Requests(), (std::vector<int32_t>{kA, kB}));
  streams_.Leave(second.client);
  EXPECT_EQ(Requests(), (std::vector<int32_t>{kA, kB, 0}));
}

TEST(PeerAddressTest, TheAddressWithoutThePort) {
  // Only a port after the address is cut off. The colons inside the brackets of an IPv6 address
  // stay, and so do the brackets; text without a port comes back whole.
  const std::pair<const char*, const char*> cases[] = {
      {"192.168.1.20:51234", "192.168.1.20"},
      {"[fe80::1]:80", "[fe80::1]"},
      {"[fe80::1]", "[fe80::1]"},
      {"viewer", "viewer"},
      {"", ""},
  };
  for (const auto& [name, address] : cases) EXPECT_EQ(PeerAddress(name), address) << name;
}

// One address watching is one viewer: its request for another channel zaps (its old streams
// end, the tuner follows); another address is refused while the tuner is in use.
TEST_F(ClientStreamsTest, SameAddressZapsAnotherAddressIsBusy) {
  // The port differs between the joins of one viewer, as it does for real connections, so viewers
  // must be told apart by the address alone.
  const auto first = streams_.Join(kA, "10.0.0.5:40001", -1);
  ASSERT_EQ(first.outcome, ClientStreams::Outcome::kJoined);
  const auto busy = streams_.Join(kB, "10.0.0.6:40001", -1);
  EXPECT_EQ(busy.outcome, ClientStreams::Outcome::kBusy);
  // The answer names the frequency in use, which the sink puts into its message to the refused
  // client.
  EXPECT_EQ(busy.busyFrequency, kA);
  const auto zapped = streams_.Join(kB, "10.0.0.5:40002", -1);
  ASSERT_EQ(zapped.outcome, ClientStreams::Outcome::kJoined);
  std::deque<std::vector<uint8_t>> batch;
  // False is the sign that the stream is over; the sink's Pump then sends the last chunk and ends.
  EXPECT_FALSE(streams_.Take(*first.client, batch)) << "the old stream ends";
  EXPECT_TRUE(Logged("10.0.0.5 zaps from frequency 474000000 to 482000000"));
  streams_.Leave(first.client);
  // The linger is zero here, so a release by the old client's Leave would show up as a 0 after kB.
  EXPECT_EQ(Requests(), (std::vector<int32_t>{kA, kB})) << "no release in between";
  // A second viewer of the same channel: the first cannot zap it away from them.
  const auto shared = streams_.Join(kB, "10.0.0.6:40003", -1);
  ASSERT_EQ(shared.outcome, ClientStreams::Outcome::kJoined);
  EXPECT_EQ(streams_.Join(kA, "10.0.0.5:40004", -1).outcome, ClientStreams::Outcome::kBusy);
  // The other viewer is still there, so this Leave releases nothing. Only the one after it adds
  // the single 0 at the end.
  streams_.Leave(zapped.client);
  streams_.Leave(shared.client);
  EXPECT_EQ(Requests(), (std::vector<int32_t>{kA, kB, 0}));
}

// After the last client leaves, the channel stays tuned for the linger: a join for it in that
// time needs no change; the release comes once the linger has passed with nobody back.
TEST_F(ClientStreamsTest, ReleasedChannelLingers) {
  streams_.Reset(std::chrono::milliseconds(100));
  // Three short visits within the linger cost a single tune request, as when a player opens a URL
  // several times before it plays.
  for (int probe = 0; probe < 3; ++probe) {
    const auto probeClient = streams_.Join(kA, "10.0.0.5:1", -1);
    ASSERT_EQ(probeClient.outcome, ClientStreams::Outcome::kJoined);
    streams_.Leave(probeClient.client);
  }
  EXPECT_EQ(Requests(), (std::vector<int32_t>{kA}));
  // The release comes from the linger thread at some later moment, so the test waits for the
  // second request instead of checking at once.
  ASSERT_TRUE(qm::test_support::Await([&] { return Requests().size() == 2; }));
  EXPECT_EQ(Requests(), (std::vector<int32_t>{kA, 0}));
  EXPECT_EQ(streams_.frequency(), 0);
  // Shutdown drops a pending linger without a channel request.
  streams_.Reset(std::chrono::milliseconds(30000));
  // With a linger of 30 seconds the tuner is certain to be held still when Shutdown is called,
  // which is the case under test.
  const auto last = streams_.Join(kB, "10.0.0.5:2", -1);
  ASSERT_EQ(last.outcome, ClientStreams::Outcome::kJoined);
  streams_.Leave(last.client);
  EXPECT_EQ(streams_.frequency(), kB) << "lingering";
  streams_.Shutdown();
  EXPECT_EQ(streams_.frequency(), kB) << "the tuner is left to the host";
  // The list ends with kB: a 0 after it would mean that Shutdown had released the tuner.
  EXPECT_EQ(Requests(), (std::vector<int32_t>{kA, 0, kB}));
}

// A packet that starts a section on `pid`: header, pointer field 0, the section, 0xFF after.
std::vector<uint8_t> SectionPacket(uint16_t pid, const std::vector<uint8_t>& section) {
  // The section must fit into the 183 bytes after the header and the pointer field, as the copy
  // does not check this. The PID is split over two bytes: 0x100 gives 41 and 00, where 0x40 marks
  // the start of a section.
  std::vector<uint8_t> packet(188, 0xFF);
  packet[0] = 0x47;
  packet[1] = static_cast<uint8_t>(0x40 | (pid >> 8));
  packet[2] = static_cast<uint8_t>(pid);
  packet[3] = 0x10;
  packet[4] = 0x00;
  std::copy(section.begin(), section.end(), packet.begin() + 5);
  return packet;
}
// A section with its length filled in and a dummy CRC (the catalog does not check it).
std::vector<uint8_t> Section(uint8_t tableId, const std::vector<uint8_t>& body) {
  // The length counts what follows the length field, so the body and the four CRC bytes. The 13
  // bytes from PatOf give a length of 17 and a section of 20 bytes.
  const size_t length = body.size() + 4;
  std::vector<uint8_t> section(3 + length, 0x00);
  section[0] = tableId;
  section[1] = static_cast<uint8_t>(0xB0 | (length >> 8));
  section[2] = static_cast<uint8_t>(length);
  std::copy(body.begin(), body.end(), section.begin() + 3);
  return section;
}
std::vector<uint8_t> PatOf(uint16_t transportStreamId, uint16_t pmtPid) {
  // The entry for program 0 comes first and names the network PID, not a PMT. A reader that took
  // the first entry it found would look for the PMT on PID 0x10.
  return SectionPacket(0, Section(0x00, {static_cast<uint8_t>(transportStreamId >> 8),
                                         static_cast<uint8_t>(transportStreamId), 0xC1, 0, 0, 0x00,
                                         0x00, 0xE0, 0x10,  // the network PID entry
                                         0x00, 0x01, static_cast<uint8_t>(0xE0 | (pmtPid >> 8)),
                                         static_cast<uint8_t>(pmtPid)}));
}
// PMT of program 1 with the given elementary stream entries (type, PID, descriptors).
std::vector<uint8_t> PmtOf(
    uint16_t pmtPid,
    const std::vector<std::tuple<uint8_t, uint16_t, std::vector<uint8_t>>>& streams) {
  // Nine fixed bytes come before the streams, with no program descriptors. Each stream then adds
  // five bytes and its descriptors: type 0x06 on PID 0x102 with the three AC-3 bytes becomes 06 E1
  // 02 F0 03 6A 01 00.
  std::vector<uint8_t> body = {0x00, 0x01, 0xC1, 0, 0, 0xE1, 0x01, 0xF0, 0x00};
  for (const auto& [type, pid, descriptors] : streams) {
    body.insert(body.end(),
                {type, static_cast<uint8_t>(0xE0 | (pid >> 8)), static_cast<uint8_t>(pid),
                 static_cast<uint8_t>(0xF0 | (descriptors.size() >> 8)),
                 static_cast<uint8_t>(descriptors.size())});
    for (uint8_t byte : descriptors) body.push_back(byte);
  }
  return SectionPacket(pmtPid, Section(0x02, body));
}
// A video packet starting a PES whose payload begins with an MPEG-2 sequence header.
std::vector<uint8_t> SequenceHeader(uint16_t pid, int width, int height) {
  // Width and height are 12 bits each, packed into three bytes, so neither may exceed 4095. 1920 x
  // 1080 is 0x780 and 0x438 and gives 78 04 38; 720 x 576 gives 2D 02 40.
  std::vector<uint8_t> packet(188, 0x00);
  const uint8_t head[] = {0x47,
                          static_cast<uint8_t>(0x40 | (pid >> 8)),
                          static_cast<uint8_t>(pid),
                          0x10,
                          0x00,
                          0x00,
                          0x01,
                          0xE0,
                          0x00,
                          0x00,
                          0x80,
                          0x00,
                          0x00,  // PES header, no fields
                          0x00,
                          0x00,
                          0x01,
                          0xB3,
                          static_cast<uint8_t>(width >> 4),
                          static_cast<uint8_t>(((width & 0x0F) << 4) | (height >> 8)),
                          static_cast<uint8_t>(height)};
  std::memcpy(packet.data(), head, sizeof head);
  return packet;
}

// An empty name means that the type is not a known codec of that kind: 0x03 is audio and so has no
// video name, and 0x02 the other way round. Type 0x06 says too little by itself, so the caller
// also passes whether an AC-3 descriptor was found.
TEST(ServiceCatalogTest, CodecNamesAsNetworkTunerClientsSpellThem) {
  EXPECT_EQ(VideoCodecOf(0x02), "MPEG2");
  EXPECT_EQ(VideoCodecOf(0x1B), "H264");
  EXPECT_EQ(VideoCodecOf(0x03), "");
  EXPECT_EQ(AudioCodecOf(0x03, false), "MPEG");
  EXPECT_EQ(AudioCodecOf(0x04, false), "MPEG");
  EXPECT_EQ(AudioCodecOf(0x06, true), "AC3");
  EXPECT_EQ(AudioCodecOf(0x06, false), "") << "private data without an AC-3 descriptor";
  EXPECT_EQ(AudioCodecOf(0x0F, false), "AAC");
  EXPECT_EQ(AudioCodecOf(0x02, false), "");
}

// What the streams show is filed by multiplex and found by frequency: an SD television
// service with AC-3 audio, an HD one, a radio service, and one never seen.
TEST(ServiceCatalogTest, LearnsRadioCodecsAndHdFromTheStreams) {
  ServiceCatalog catalog;
  const std::vector<uint8_t> ac3 = {0x6A, 0x01, 0x00};
  // The order follows how the tables lead to each other: the PAT names the PMT's PID, the PMT
  // names the video PID, and the sequence header on that PID shows the picture size.
  const auto sd = Join({PatOf(4740, 0x100), PmtOf(0x100, {{0x02, 0x101, {}}, {0x06, 0x102, ac3}}),
                        SequenceHeader(0x101, 720, 576)});
  const auto hd = Join({PatOf(4820, 0x200), PmtOf(0x200, {{0x02, 0x201, {}}, {0x04, 0x202, {}}}),
                        SequenceHeader(0x201, 1920, 1080)});
  // A service with audio and no video stream is what the catalog is expected to call radio.
  const auto radio = Join({PatOf(4900, 0x300), PmtOf(0x300, {{0x03, 0x302, {}}})});
  // One catalog sees all three multiplexes in turn, so the checks below also show that a later one
  // does not overwrite an earlier one.
  for (const auto* stream : {&sd, &hd, &radio}) catalog.Observe(stream->data(), stream->size());

  struct Case {
    int32_t frequency;
    bool known, radio, hd;
    const char* video;
    const char* audio;
  };
  // The last frequency was not in any stream: it must come back as not known, with empty codecs,
  // and not as radio.
  const Case cases[] = {
      {474000000, true, false, false, "MPEG2", "AC3"},
      {482000000, true, false, true, "MPEG2", "MPEG"},
      {490000000, true, true, false, "", "MPEG"},
      {498000000, false, false, false, "", ""},
  };
  for (const Case& c : cases) {
    const ServiceTraits traits = catalog.Of(c.frequency);
    EXPECT_EQ(traits.known, c.known) << c.frequency;
    EXPECT_EQ(traits.radio, c.radio) << c.frequency;
    EXPECT_EQ(traits.hd, c.hd) << c.frequency;
    EXPECT_EQ(traits.videoCodec, c.video) << c.frequency;
    EXPECT_EQ(traits.audioCodec, c.audio) << c.frequency;
  }
  // The PMT repeats: the HD found in the video stays.
  const auto again =
      Join({PatOf(4820, 0x200), PmtOf(0x200, {{0x02, 0x201, {}}, {0x04, 0x202, {}}})});
  // These tables carry no sequence header. If a repeated PMT reset the traits, hd would fall back
  // to false until the next header arrived.
  catalog.Observe(again.data(), again.size());
  EXPECT_TRUE(catalog.Of(482000000).hd);
}

TEST(LineupTest, RadioLeftOutCodecsAndHdOfTelevisionGiven) {
  auto channels = MakeChannelList(
      {{474000000, "SD"}, {482000000, "HD"}, {490000000, "Radio"}, {498000000, "Unseen"}});
  // The traits are set by hand, so the output is tested without a catalog. The list is sorted by
  // frequency, which the input already was, so the indexes match the order above. channels[3]
  // keeps its defaults.
  channels[0].traits = {true, false, false, "MPEG2", "AC3"};
  channels[1].traits = {true, false, true, "MPEG2", "MPEG"};
  channels[2].traits = {true, true, false, "", "MPEG"};
  // The radio service at 490 is missing from the lineup. The unseen one stays, only without codec
  // fields, since nothing shows that it is radio. "HD" appears only where it is true.
  EXPECT_EQ(MakeLineupJson(channels, "http://h:1"),
            R"([{"GuideNumber":"474","GuideName":"SD","VideoCodec":"MPEG2","AudioCodec":"AC3",)"
            R"("URL":"http://h:1/auto/v474"},)"
            R"({"GuideNumber":"482","GuideName":"HD","VideoCodec":"MPEG2","AudioCodec":"MPEG",)"
            R"("HD":1,"URL":"http://h:1/auto/v482"},)"
            R"({"GuideNumber":"498","GuideName":"Unseen","URL":"http://h:1/auto/v498"}])");
  // Set after the lineup was compared, so the groups matter to the playlist alone. Unlike the
  // lineup, the playlist keeps the radio service and marks it with an attribute.
  channels[2].group = "Radio";
  channels[0].group = "TV \"1\"";
  const std::string playlist = MakePlaylist(channels, "http://h:1");
  EXPECT_NE(playlist.find("tvg-chno=\"490\" radio=\"true\" group-title=\"Radio\",Radio\n"),
            std::string::npos)
      << playlist;
  // The quotes in a group name are replaced as they are in tvg-name, since the group is an
  // attribute too.
  EXPECT_NE(playlist.find("tvg-chno=\"474\" group-title=\"TV '1'\",SD\n"), std::string::npos)
      << playlist;
  // Without traits or a group the title follows the number directly: no empty attributes are
  // written.
  EXPECT_NE(playlist.find("tvg-chno=\"498\",Unseen\n"), std::string::npos) << playlist;
}

TEST(SsdpTest, ReadsSearchRequestsAsClientsWriteThem) {
  struct Case {
    const char* packet;
    std::optional<std::string> target;
  };
  // The refused packets include announcements and answers from other devices, which use the same
  // protocol and must not be taken for searches. An empty ST is refused like a missing MAN.
  const Case cases[] = {
      {"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: "
       "3\r\nST: ssdp:all\r\n\r\n",
       "ssdp:all"},
      // Names in any case, blanks around values, MAN without quotes.
      {"m-search * HTTP/1.1\r\nst:urn:schemas-upnp-org:device:MediaServer:1 \r\nman: "
       "ssdp:discover\r\n\r\n",
       "urn:schemas-upnp-org:device:MediaServer:1"},
      {"M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\n\r\n", std::nullopt},  // no MAN
      {"M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: \r\n\r\n", std::nullopt},
      {"NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nST: ssdp:all\r\n\r\n", std::nullopt},
      {"M-SEARCH * HTTP/1.1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseMSearch(c.packet), c.target) << c.packet;
}

TEST(SsdpTest, AnswersItsOwnTargetsWithUsnAndLocation) {
  const std::string udn = DeviceUdn(0x1051A1BC);
  // The first eight hexadecimal digits are the device id and the rest is fixed here, so clients
  // recognise the device again after a restart.
  EXPECT_EQ(udn, "uuid:1051a1bc-7175-696c-6c6d-617273680000") << "the same at every start";
  EXPECT_NE(DeviceUdn(0x1051A1BD), udn);
  // A search for everything gets one answer per target, three in all and in this order. A search
  // for one of the targets gets that one only.
  EXPECT_EQ(MatchingTargets("ssdp:all", udn),
            (std::vector<std::string>{"upnp:rootdevice", udn, kMediaServerType}));
  EXPECT_EQ(MatchingTargets(kMediaServerType, udn), (std::vector<std::string>{kMediaServerType}));
  EXPECT_EQ(MatchingTargets(udn, udn), (std::vector<std::string>{udn}));
  // An empty list means that the request gets no answer, as for another device type or another
  // device's id.
  EXPECT_TRUE(MatchingTargets("urn:schemas-upnp-org:device:MediaRenderer:1", udn).empty());
  EXPECT_TRUE(MatchingTargets("uuid:other", udn).empty());

  // The USN joins the device name and the target with "::", so each of the answers to one search
  // is distinct.
  EXPECT_EQ(MakeSearchAnswer("upnp:rootdevice", udn, "http://10.0.0.1:8089/device.xml"),
            "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\n"
            "LOCATION: http://10.0.0.1:8089/device.xml\r\n"
            "SERVER: " +
                std::string(SsdpServer()) +
                "\r\nST: upnp:rootdevice\r\n"
                "USN: " +
                udn + "::upnp:rootdevice\r\n\r\n");
  const std::string alive = MakeNotify(udn, "ssdp:alive", udn, "http://h/device.xml");
  // When the target is the device name itself, the USN is that name alone and is not written
  // twice. The check covers the three lines as one block, so their order counts too.
  EXPECT_NE(alive.find("\r\nNT: " + udn + "\r\nNTS: ssdp:alive\r\nUSN: " + udn + "\r\n"),
            std::string::npos)
      << alive;
  EXPECT_NE(alive.find("LOCATION: http://h/device.xml\r\n"), std::string::npos);
  const std::string byebye = MakeNotify(kMediaServerType, "ssdp:byebye", udn, "http://h/d");
  EXPECT_EQ(byebye.find("LOCATION"), std::string::npos) << "byebye carries no location";
  // rfind with position 0 can match only at the start, so this checks that the packet begins with
  // the request line and the multicast host.
  EXPECT_EQ(byebye.rfind("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n", 0), 0u);
}

}  // namespace
