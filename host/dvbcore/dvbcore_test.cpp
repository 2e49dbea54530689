/*
 * Exercises the exported functions and the control object together in one process. Both work on
 * the same singleton, so the fixture resets it before each test. The callbacks are plain functions
 * without a context argument and report through globals; gEntered and gRelease form the handshake
 * that holds a callback open while another thread tries to delete its filter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "host/dvbcore/dvbcore_control.h"

namespace {

using qm::host::DVBCoreControl;

std::atomic<int> gCalls{0};
std::atomic<uint32_t> gLastLength{0};
std::atomic<bool> gInside{false};
// Points to a promise local to one test. It is set before that test's threads start and cleared
// after they are joined, so it needs no atomic.
std::promise<void>* gEntered = nullptr;
std::atomic<bool> gRelease{false};

void QM_STDCALL Counting(const uint8_t*, uint32_t length, uint32_t) {
  ++gCalls;
  gLastLength = length;
}

// gInside is set before the promise is fulfilled and cleared before returning, so a thread woken
// by the promise knows the callback is running until gRelease is set.
void QM_STDCALL Blocking(const uint8_t*, uint32_t, uint32_t) {
  gInside = true;
  if (gEntered) gEntered->set_value();
  while (!gRelease) std::this_thread::yield();
  gInside = false;
}

uint32_t gSelfHandle = 0;
void QM_STDCALL DeletesItself(const uint8_t*, uint32_t, uint32_t) { DVBDelFilter(gSelfHandle); }

class DVBCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DVBCoreControl::Instance().Reset();
    gCalls = 0;
    gLastLength = 0;
  }
};

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

TEST_F(DVBCoreTest, DeliversByKindAndPidAndStopsAfterDelete) {
  auto& c = DVBCoreControl::Instance();
  const uint32_t raw = DVBAddFilter(QM_DVB_FILTER_RAW_TS, Counting, 90, 0, 0, 0);
  const uint32_t eit = DVBAddFilter(QM_DVB_PID_EIT, Counting, 100, 0, 0, 0);
  ASSERT_NE(raw, 0u);
  ASSERT_NE(eit, 0u);
  EXPECT_NE(raw, eit);
  const uint8_t bytes[376] = {0x47};
  EXPECT_EQ(c.Deliver(QM_DVB_FILTER_RAW_TS, bytes, sizeof bytes), 1);
  EXPECT_EQ(gLastLength.load(), 376u);
  EXPECT_EQ(c.Deliver(QM_DVB_FILTER_PROGRAM_STREAM, bytes, 10), 0);
  EXPECT_EQ(DVBDelFilter(raw), 1);
  // The second delete finds no entry and returns 0. It also adds nothing to the history, which is
  // why one removal is expected below.
  EXPECT_EQ(DVBDelFilter(raw), 0);
  EXPECT_EQ(c.Deliver(QM_DVB_FILTER_RAW_TS, bytes, sizeof bytes), 0);
  EXPECT_EQ(gCalls.load(), 1);
  ASSERT_EQ(c.Filters().size(), 1u);
  EXPECT_EQ(c.Filters()[0].kindOrPid, QM_DVB_PID_EIT);
  EXPECT_EQ(c.Filters()[0].count, 100u);
  EXPECT_EQ(c.RemovedHistory().size(), 1u);
}

TEST_F(DVBCoreTest, NotificationCarriesCodeAsLength) {
  DVBAddFilter(QM_DVB_FILTER_NOTIFICATIONS, Counting, 1, 0, 0, 0);
  EXPECT_EQ(DVBCoreControl::Instance().Notify(QM_DVB_NOTIFY_SWITCH_DONE), 1);
  EXPECT_EQ(gLastLength.load(), QM_DVB_NOTIFY_SWITCH_DONE);
}

TEST_F(DVBCoreTest, RefusedKindGivesNoHandle) {
  DVBCoreControl::Instance().RefuseFilterKind(QM_DVB_FILTER_RAW_TS, true);
  EXPECT_EQ(DVBAddFilter(QM_DVB_FILTER_RAW_TS, Counting, 90, 0, 0, 0), 0u);
  // This kind is not refused; the null callback alone makes the call return 0.
  EXPECT_EQ(DVBAddFilter(QM_DVB_FILTER_PROGRAM_STREAM, nullptr, 1, 0, 0, 0), 0u);
}

TEST_F(DVBCoreTest, DeleteWaitsForCallbackInFlightOnAnotherThread) {
  const uint32_t h = DVBAddFilter(QM_DVB_FILTER_PROGRAM_STREAM, Blocking, 1, 0, 0, 0);
  std::promise<void> entered;
  gEntered = &entered;
  gRelease = false;
  std::thread host([] {
    const uint8_t b[4] = {};
    DVBCoreControl::Instance().Deliver(QM_DVB_FILTER_PROGRAM_STREAM, b, 4);
  });
  // Without this wait the closer could delete the filter before the delivery starts, and the
  // callback would never run.
  entered.get_future().wait();
  std::atomic<bool> deleted{false};
  std::thread closer([&] {
    DVBDelFilter(h);
    deleted = true;
    EXPECT_FALSE(gInside.load()) << "callback still running after DVBDelFilter returned";
  });
  // The closer cannot finish while the callback runs.
  for (int i = 0; i < 1000 && !deleted; ++i) std::this_thread::yield();
  // The bounded loop gives the closer a chance to finish wrongly. A closer that has not been
  // scheduled yet also leaves this false, so slow scheduling cannot fail the test.
  EXPECT_FALSE(deleted.load());
  // Must come before the joins: the closer waits for the callback, and the callback waits for this
  // flag.
  gRelease = true;
  closer.join();
  host.join();
  gEntered = nullptr;
  EXPECT_TRUE(deleted.load());
}

TEST_F(DVBCoreTest, CallbackMayDeleteItsOwnFilter) {
  gSelfHandle = DVBAddFilter(QM_DVB_FILTER_RAW_TS, DeletesItself, 90, 0, 0, 0);
  const uint8_t b[188] = {0x47};
  // Would hang here if DelFilter waited for its own thread. The call still counts, so the result
  // is 1 although the filter is gone afterwards.
  EXPECT_EQ(DVBCoreControl::Instance().Deliver(QM_DVB_FILTER_RAW_TS, b, 188), 1);
  EXPECT_TRUE(DVBCoreControl::Instance().Filters().empty());
}

TEST_F(DVBCoreTest, ChannelListLayout) {
  qm::host::HostChannelList list;
  list.valid = true;
  list.currentIndex = 1;
  list.networkId = 0x0001;
  list.transportStreamId = 0x0457;
  list.channels.resize(2);
  auto& ch = list.channels[1];
  ch.programNumber = 0x1234;
  ch.pmtPid = 0x100;
  ch.teletextPid = 0x105;
  ch.serviceName = "Das Erste";
  ch.providerName = std::string(80, 'p');  // cut to fit its field
  ch.pcrPid = 0x101;
  ch.videoPid = 0x101;
  ch.audioTrack = 1;
  ch.audioPids = {0x102, 0x103};
  ch.audioDescs = {0, 0x12};
  DVBCoreControl::Instance().SetChannelList(list);

  // The non-zero fill shows up in any checked byte that the encoder fails to write.
  std::vector<uint8_t> buf(QM_HCL_SIZE, 0xEE);
  EXPECT_EQ(DVBParams(buf.data(), 15104), 1);
  EXPECT_EQ(DVBParams(buf.data(), 1), 0);
  EXPECT_EQ(U16(&buf[QM_HCL_VALID]), 1);
  EXPECT_EQ(U16(&buf[QM_HCL_CURRENT_INDEX]), 1);
  EXPECT_EQ(U16(&buf[69202]), 0x0001);
  EXPECT_EQ(U16(&buf[69204]), 0x0457);
  // Literal offsets check the layout independently of the header's constants. The list starts at
  // 76 and a record takes 538 bytes, so this is channels[1].
  const uint8_t* r = &buf[76 + 538];
  EXPECT_EQ(U16(r + 0), 1);
  EXPECT_EQ(U16(r + 6), 0x1234);
  EXPECT_EQ(U16(r + 8), 0x100);
  EXPECT_EQ(U16(r + 10), 0x105);
  EXPECT_STREQ(reinterpret_cast<const char*>(r + 16 + 2), "Das Erste");
  // Two prefix bytes plus the 61 that fit give 63, leaving the last byte of the field for the NUL.
  EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(r + 80)), 63u);
  EXPECT_EQ(U16(r + 144), 0x101);
  EXPECT_EQ(U16(r + 146), 0x101);
  EXPECT_EQ(r[150], 1);
  // The second track: 152 + 2 * 1 for its PID and, below, 184 + 4 * 1 for its description.
  EXPECT_EQ(U16(r + 154), 0x103);
  EXPECT_EQ(r[188], 0x12);
}

TEST_F(DVBCoreTest, SendFltMsgRecordedAndHandled) {
  std::vector<uint32_t> switched;
  DVBCoreControl::Instance().SetMessageHandler([&](const qm::host::SentMessage& m) {
    if (m.message == QM_DVB_MSG_SET_CHANNEL) switched.push_back(m.param);
  });
  EXPECT_EQ(DVBSendFltMsg(0, QM_DVB_MSG_SET_CHANNEL, 42), 1);
  ASSERT_EQ(DVBCoreControl::Instance().SentMessages().size(), 1u);
  // The handler runs on the calling thread before DVBSendFltMsg returns, so no waiting is needed.
  EXPECT_EQ(switched, std::vector<uint32_t>{42});
}

}  // namespace
