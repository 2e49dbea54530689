/*
 * Drives the filter hub through its public operations and compares return values, subscriber
 * counts, callback data and exact log lines. AllKinds describes each subscription kind as a row of
 * lambdas and expected messages, so the table rules run as loops over those rows, while rules
 * peculiar to one kind call the hub directly. Callbacks receive a Recorder as their context and
 * note what arrived. BlockedDelivery parks a second thread inside a callback, which keeps that
 * kind's lock held while a test tries to deliver or subscribe. Log lines come from a shared
 * writer, so a test drains it just before the step whose output it compares.
 */
#include "plugin/core/source_control_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log_writer.h"

namespace {

// Every message the log writer holds, oldest first; empties its queue.
std::vector<std::u16string> DrainLog() {
  std::vector<std::u16string> lines;
  LogRecord record;
  while (CQMGELogWriter::GetInstance()->PopMessage(&record) == 1) lines.emplace_back(record.text);
  return lines;
}

// What a subscriber saw; shared by the callbacks of every kind.
struct Recorder {
  // Atomic because a test reads it while another thread is still inside the callback. The plain
  // fields are written by the delivering thread and read by tests that delivered on their own
  // thread.
  std::atomic<int> calls{0};
  // Starts at a value no test delivers, so a callback that never ran cannot pass for one that did.
  int32_t lastPid = -1;
  int32_t lastCommand = -1;
  intptr_t lastParameter = 0;
  // Keeps the address, not the bytes, so a test can tell the host's buffer from a copy of it.
  const uint8_t* lastData = nullptr;
  int32_t lastLength = -1;
  std::vector<int>* order = nullptr;  // index of this subscriber appended on each call
  int index = 0;
  std::function<void()> during;  // runs inside the callback (blocking, re-entrant calls)

  // Counts and records the order before running the hook: a hook that blocks has already been
  // counted, which lets BlockedDelivery report one call while its callback is still parked.
  void Hit() {
    ++calls;
    if (order != nullptr) order->push_back(index);
    if (during) during();
  }
};

int32_t QM_STDCALL OnTS(const uint8_t* data, int32_t length, void* context) {
  auto* r = static_cast<Recorder*>(context);
  r->lastData = data;
  r->lastLength = length;
  r->Hit();
  return 0;
}
// The parameters match those of the transport stream callback, so the recording is shared.
int32_t QM_STDCALL OnPS(const uint8_t* data, int32_t length, void* context) {
  return OnTS(data, length, context);
}
int32_t QM_STDCALL OnCmd(int32_t command, intptr_t parameter, void* context) {
  auto* r = static_cast<Recorder*>(context);
  r->lastCommand = command;
  r->lastParameter = parameter;
  r->Hit();
  return 0;
}
int32_t QM_STDCALL OnSection(int32_t pid, const uint8_t* data, int32_t length, void* context) {
  auto* r = static_cast<Recorder*>(context);
  r->lastPid = pid;
  r->lastData = data;
  r->lastLength = length;
  r->Hit();
  return 0;
}
// Needed to fill a PES slot. It records no data because the hub has no delivery for this kind.
int32_t QM_STDCALL OnPES(int32_t, const uint8_t*, int32_t, void* context) {
  static_cast<Recorder*>(context)->Hit();
  return 0;
}

// Room for two 188-byte packets, 376 bytes, the longest length passed with it. Bytes after the
// first are zero; the tests look at the address and length, not the content.
const uint8_t kBuffer[188 * 2] = {0x47};

// One subscription kind seen through a uniform face, so the table rules are tested for all five.
struct Kind {
  const char* name;
  std::function<int32_t(CQMTSSourceControlBase&, Recorder*)> subscribe;
  std::function<int32_t(CQMTSSourceControlBase&, int32_t)> remove;
  std::function<int32_t(CQMTSSourceControlBase&)> count;
  std::function<void(CQMTSSourceControlBase&)> deliver;  // empty for PES (never delivered)
  // Whole log line expected when a ninth subscription is refused.
  std::u16string fullLine;
  std::u16string invalidPrefix;  // before the id
  // Whole line expected when a delivery finds its kind locked; empty for PES.
  std::u16string droppedLine;
};

// Builds the rows in a fixed order: PS, TS, CMD, PES, Section.
// SubscribingWaitsForADeliveryInProgress picks TS by its index 1, so a new row belongs at the end.
std::vector<Kind> AllKinds() {
  const std::u16string base = u"CQMTSSourceControlBase::";
  auto full = [&](const char16_t* op) {
    return u"Error. " + base + op + u". No empty slots for a new filter";
  };
  auto invalid = [&](const char16_t* op) {
    return u"Error. " + base + op + u". Invalid filter ID ";
  };
  // Serves the PS, TS and section rows. The command row spells out its own text, which contains
  // the command number 2 that its deliver lambda sends.
  auto blocked = [&](const char16_t* op) {
    return u"Warning. " + base + op + u". Subscribers array is blocked. Dropping buffer";
  };
  return {
      {"PS", [](auto& h, Recorder* r) { return h.SetPSFilter(OnPS, r); },
       [](auto& h, int32_t id) { return h.RemovePSFilter(id); },
       [](auto& h) { return h.GetPSFilterCount(); },
       [](auto& h) { h.CallAllProgramStreamFilters(kBuffer, 100); }, full(u"SetPSFilter"),
       invalid(u"RemovePSFilter"), blocked(u"CallAllProgramStreamFilters")},
      {"TS", [](auto& h, Recorder* r) { return h.SetTSFilter(OnTS, r, 8); },
       [](auto& h, int32_t id) { return h.RemoveTSFilter(id); },
       [](auto& h) { return h.GetTSFilterCount(); },
       [](auto& h) { h.CallAllStreamFilters(kBuffer, 376); }, full(u"SetTSFilter"),
       invalid(u"RemoveTSFilter"), blocked(u"CallAllStreamFilters")},
      {"CMD", [](auto& h, Recorder* r) { return h.SetCMDFilter(OnCmd, r); },
       [](auto& h, int32_t id) { return h.RemoveCMDFilter(id); },
       [](auto& h) { return h.GetCMDFilterCount(); }, [](auto& h) { h.CallAllCMDFilters(2, 0); },
       full(u"SetCMDFilter"), invalid(u"RemoveCMDFilter"),
       u"Error. CQMTSSourceControlBase::CallAllCMDFilters. Command 2 is dropped because it clashes "
       u"with client table update"},
      {"PES", [](auto& h, Recorder* r) { return h.SetPESFilter(0x100, OnPES, r); },
       [](auto& h, int32_t id) { return h.RemovePESFilter(id); },
       [](auto& h) { return h.GetPESFilterCount(); }, nullptr, full(u"SetPESFilter"),
       invalid(u"RemovePESFilter"), u""},
      {"Section", [](auto& h, Recorder* r) { return h.SetSectionFilter(0x12, OnSection, r); },
       [](auto& h, int32_t id) { return h.RemoveSectionFilter(id); },
       [](auto& h) { return h.GetSectionFilterCount(); },
       [](auto& h) { h.CallAllSectionFilters(kBuffer, 20); }, full(u"SetSectionFilter"),
       invalid(u"RemoveSectionFilter"), blocked(u"CallAllSectionFilters")},
  };
}

class HubTest : public ::testing::Test {
 protected:
  // The log writer is a singleton that outlives each test, so lines left by an earlier one would
  // break the exact comparisons.
  void SetUp() override { DrainLog(); }
  CQMTSSourceControlBase hub_;
};

TEST_F(HubTest, FullTableRefusesNinthSubscriptionWithItsLine) {
  for (const Kind& kind : AllKinds()) {
    SCOPED_TRACE(kind.name);
    Recorder r;
    // The same callback and context are subscribed eight times: duplicates are accepted and each
    // gets its own id, 0 to 7.
    for (int32_t i = 0; i < 8; ++i) EXPECT_EQ(kind.subscribe(hub_, &r), i);
    DrainLog();
    EXPECT_EQ(kind.subscribe(hub_, &r), -1);
    EXPECT_EQ(DrainLog(), std::vector<std::u16string>{kind.fullLine});
    EXPECT_EQ(kind.count(hub_), 8);
    if (kind.deliver) {
      kind.deliver(hub_);
      // All slots share one recorder, so eight calls mean one per slot.
      EXPECT_EQ(r.calls.load(), 8) << "the refused subscription must not have replaced one";
    }
  }
}

// Traces slot reuse: ids 0 to 4 are taken, then 3 and 1 are freed, leaving 0, 2 and 4. The next
// three subscriptions get 1, 3 and, with the gaps filled, 5, which makes six entries.
TEST_F(HubTest, RemovedIdIsReusedFirstAndCountFollows) {
  for (const Kind& kind : AllKinds()) {
    SCOPED_TRACE(kind.name);
    // A new hub per kind makes the ids start at 0.
    CQMTSSourceControlBase hub;
    Recorder r;
    for (int32_t i = 0; i < 5; ++i) ASSERT_EQ(kind.subscribe(hub, &r), i);
    EXPECT_EQ(kind.remove(hub, 3), 3);
    EXPECT_EQ(kind.remove(hub, 1), 1);
    EXPECT_EQ(kind.count(hub), 3);
    EXPECT_EQ(kind.subscribe(hub, &r), 1);  // lowest free index first
    EXPECT_EQ(kind.subscribe(hub, &r), 3);
    EXPECT_EQ(kind.subscribe(hub, &r), 5);
    EXPECT_EQ(kind.count(hub), 6);
    EXPECT_TRUE(DrainLog().empty());
  }
}

TEST_F(HubTest, InvalidIdsAreLoggedReturnedAndChangeNothing) {
  for (const Kind& kind : AllKinds()) {
    SCOPED_TRACE(kind.name);
    CQMTSSourceControlBase hub;
    Recorder r;
    ASSERT_EQ(kind.subscribe(hub, &r), 0);
    // 8 is the first index past the table. -1 is what a refused subscription returns, so passing
    // that result on to a remove must leave the existing entry alone.
    for (int32_t id : {8, -1, 1000}) {
      DrainLog();
      EXPECT_EQ(kind.remove(hub, id), id);
      // The id is appended in decimal, so the line for -1 ends in "ID -1".
      EXPECT_EQ(DrainLog(), std::vector<std::u16string>{kind.invalidPrefix +
                                                        qm::platform::FormatToString(u"%d", id)});
      EXPECT_EQ(kind.count(hub), 1);
    }
    // A free id is valid: removing it again is silent.
    EXPECT_EQ(kind.remove(hub, 5), 5);
    EXPECT_TRUE(DrainLog().empty());
  }
}

TEST_F(HubTest, DeliveryCallsEverySubscriberInIndexOrderWithTheHostBuffer) {
  std::vector<int> order;
  Recorder r[3];
  for (int i = 0; i < 3; ++i) {
    r[i].order = &order;
    r[i].index = i;
  }
  ASSERT_EQ(hub_.SetTSFilter(OnTS, &r[0], 8), 0);
  ASSERT_EQ(hub_.SetTSFilter(OnTS, &r[1], 40), 1);
  ASSERT_EQ(hub_.SetTSFilter(OnTS, &r[2], 8), 2);
  // Slot 0 is freed and taken again, which makes r[0] the latest subscriber yet still the first
  // one called: the order follows the index, not the time of subscribing.
  hub_.RemoveTSFilter(0);
  ASSERT_EQ(hub_.SetTSFilter(OnTS, &r[0], 8), 0);
  EXPECT_EQ(hub_.CallAllStreamFilters(kBuffer, 376), 1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(r[1].lastData, kBuffer) << "delivery must pass the host's buffer, not a copy";
  EXPECT_EQ(r[1].lastLength, 376);

  Recorder cmd;
  TuningParams tuning = QMDefaultTuningParams();
  hub_.SetCMDFilter(OnCmd, &cmd);
  // The parameter travels as an integer holding the address of tuning. Reading the frequency back
  // through it shows that the pointer arrived intact.
  EXPECT_EQ(hub_.CallAllCMDFilters(2, reinterpret_cast<intptr_t>(&tuning)), 1);
  EXPECT_EQ(cmd.lastCommand, 2);
  EXPECT_EQ(reinterpret_cast<TuningParams*>(cmd.lastParameter)->frequency, 52000000);
}

TEST_F(HubTest, SectionsReachOnlyEitSubscribersWithPid18) {
  Recorder eit, other;
  // The base hub accepts a subscription for another PID and counts it, but delivery passes it
  // over. The PID reported to the other subscriber is 18, which is 0x12.
  ASSERT_EQ(hub_.SetSectionFilter(0x11, OnSection, &other), 0);
  ASSERT_EQ(hub_.SetSectionFilter(0x12, OnSection, &eit), 1);
  EXPECT_EQ(hub_.GetSectionFilterCount(), 2);
  EXPECT_EQ(hub_.CallAllSectionFilters(kBuffer, 20), 1);
  EXPECT_EQ(other.calls.load(), 0);
  EXPECT_EQ(eit.calls.load(), 1);
  EXPECT_EQ(eit.lastPid, 18);
  EXPECT_EQ(eit.lastLength, 20);
}

TEST_F(HubTest, CallbackMaySubscribeAndUnsubscribeItsOwnKindDuringDelivery) {
  Recorder self, added;
  int32_t selfId = -1;
  int32_t addedId = -1;
  // Captures selfId by reference because the id is not known until the subscription below returns,
  // after the hook has been set.
  self.during = [&] {
    addedId = hub_.SetPSFilter(OnPS, &added);  // same thread: recursive lock
    hub_.RemovePSFilter(selfId);
  };
  selfId = hub_.SetPSFilter(OnPS, &self);
  ASSERT_EQ(selfId, 0);
  hub_.CallAllProgramStreamFilters(kBuffer, 10);
  EXPECT_EQ(self.calls.load(), 1);
  // The new entry gets 1 because slot 0 was still occupied when it was added; the removal comes
  // after it.
  EXPECT_EQ(addedId, 1);
  EXPECT_EQ(hub_.GetPSFilterCount(), 1);
  hub_.CallAllProgramStreamFilters(kBuffer, 10);
  EXPECT_EQ(self.calls.load(), 1) << "removed from within its own delivery";
}

TEST_F(HubTest, EpgHandlerIsExclusiveAndRemovedWhateverTheArgument) {
  CQMTSSourceEPGHandlerBase first, second;
  EXPECT_EQ(hub_.IsEPGHandlerSet(), 0);
  EXPECT_EQ(hub_.SetEPGHandler(&first), 0);
  EXPECT_EQ(hub_.SetEPGHandler(&second), -1);
  EXPECT_EQ(hub_.IsEPGHandlerSet(), 1);
  // The argument is deliberately not the stored handler, yet the slot is emptied and second can
  // then be stored.
  EXPECT_EQ(hub_.RemoveEPGHandler(&second), 0);
  EXPECT_EQ(hub_.IsEPGHandlerSet(), 0);
  EXPECT_EQ(hub_.SetEPGHandler(&second), 0);
  EXPECT_EQ(first.NoEPGData(), 0);
  EXPECT_EQ(first.OnEPGScheduleData(1, u"x", 1), 0);
  EXPECT_EQ(first.EPGParsingCompleted(), 0);
}

TEST_F(HubTest, BaseSourceOperationsFailAndClearAllEmptiesEverything) {
  StreamInfo info{};
  TuningParams tp = QMDefaultTuningParams();
  std::u16string name;
  std::vector<int32_t> list;
  EXPECT_EQ(hub_.GetStreamInfo(&info), 0);
  EXPECT_EQ(hub_.ChangeChannel(&tp), 0);
  EXPECT_EQ(hub_.CloseSourceProgram(), 0);
  EXPECT_EQ(hub_.GetChannelParams(52000000, &name), 0);
  EXPECT_EQ(hub_.GetFrequencyList(&list, 1), 0);
  EXPECT_EQ(hub_.GetEPGFrequencyList(&list), 0);

  CQMTSSourceEPGHandlerBase handler;
  Recorder r;
  for (const Kind& kind : AllKinds()) kind.subscribe(hub_, &r);
  hub_.SetEPGHandler(&handler);
  EXPECT_EQ(hub_.ClearAllFilters(), 1);
  for (const Kind& kind : AllKinds()) EXPECT_EQ(kind.count(hub_), 0) << kind.name;
  EXPECT_EQ(hub_.IsEPGHandlerSet(), 0);
}

// Holds one kind's lock on another thread by blocking inside a delivery of that kind.
class BlockedDelivery {
 public:
  // Returns once the callback is running, so from then on the kind's lock is held by the other
  // thread. The hook is set before the thread starts, and both hub and kind must outlive this
  // object because the thread uses them by reference.
  BlockedDelivery(CQMTSSourceControlBase& hub, const Kind& kind) {
    recorder_.during = [this] {
      std::unique_lock<std::mutex> lock(mutex_);
      inside_ = true;
      changed_.notify_all();
      // Waiting gives up mutex_ but not the hub's lock, which stays with the delivery until this
      // callback returns.
      changed_.wait(lock, [this] { return release_; });
    };
    kind.subscribe(hub, &recorder_);
    thread_ = std::thread([&hub, &kind] { kind.deliver(hub); });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return inside_; });
  }
  // Lets the callback finish and joins, so the delivery has ended and its lock is free afterwards.
  // The subscription stays in the table with a pointer to recorder_, so the hub must not deliver
  // this kind again.
  ~BlockedDelivery() {
    {
      // Setting the flag under the mutex keeps the wake-up from slipping between the callback's
      // check and its wait.
      std::lock_guard<std::mutex> lock(mutex_);
      release_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  int calls() const { return recorder_.calls.load(); }

 private:
  Recorder recorder_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool inside_ = false;
  bool release_ = false;
  std::thread thread_;
};

TEST_F(HubTest, DeliveryDropsAndLogsWhileItsKindIsBusyAndOtherKindsFlow) {
  const std::vector<Kind> kinds = AllKinds();
  for (const Kind& busy : kinds) {
    // PES has no delivery that could hold its lock.
    if (!busy.deliver) continue;
    SCOPED_TRACE(busy.name);
    CQMTSSourceControlBase hub;
    Recorder others;
    for (const Kind& k : kinds) {
      if (&k != &busy && k.deliver) k.subscribe(hub, &others);
    }
    {
      BlockedDelivery blocked(hub, busy);
      DrainLog();
      // Runs on the test's thread while the lock belongs to another, so recursion does not help. A
      // delivery that waited would hang here, as the release comes with the end of this block.
      busy.deliver(hub);  // must return at once, dropped
      EXPECT_EQ(DrainLog(), std::vector<std::u16string>{busy.droppedLine});
      EXPECT_EQ(blocked.calls(), 1) << "the dropped delivery must not reach the subscriber";
      int expected = 0;
      for (const Kind& k : kinds) {
        if (&k != &busy && k.deliver) {
          k.deliver(hub);
          ++expected;
        }
      }
      // Four kinds can be delivered and one of them is busy, so three calls are expected.
      EXPECT_EQ(others.calls.load(), expected) << "other kinds are unaffected";
      EXPECT_TRUE(DrainLog().empty());
    }
  }
}

TEST_F(HubTest, SubscribingWaitsForADeliveryInProgress) {
  const std::vector<Kind> kinds = AllKinds();
  const Kind& ts = kinds[1];
  // -2 is neither a valid id nor the -1 of a full table, so it means the subscription has not
  // returned yet.
  std::atomic<int32_t> id{-2};
  std::thread subscriber;
  {
    BlockedDelivery blocked(hub_, ts);
    Recorder late;
    subscriber = std::thread([&] { id = hub_.SetTSFilter(OnTS, &late, 8); });
    // The subscriber cannot finish while the delivery holds the lock; give it a chance to try.
    for (int i = 0; i < 50; ++i) std::this_thread::yield();
    EXPECT_EQ(id.load(), -2);
  }
  subscriber.join();
  // Slot 0 belongs to the blocking subscriber, so the late one gets 1.
  EXPECT_EQ(id.load(), 1);
}

// Subscription changes on several threads while deliveries run: run under ThreadSanitizer.
TEST_F(HubTest, ConcurrentSubscribersAndDeliveriesStayConsistent) {
  std::atomic<bool> stop{false};
  // One recorder serves both kinds without a lock because its callbacks run on the single
  // delivering thread.
  Recorder r;
  std::thread deliverer([&] {
    while (!stop.load()) {
      hub_.CallAllStreamFilters(kBuffer, 188);
      hub_.CallAllCMDFilters(1, 0);
    }
  });
  std::vector<std::thread> changers;
  for (int t = 0; t < 3; ++t) {
    changers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // Each of the three threads holds at most one entry per kind, so the eight slots never
        // fill.
        int32_t a = hub_.SetTSFilter(OnTS, &r, 8);
        int32_t b = hub_.SetCMDFilter(OnCmd, &r);
        if (a >= 0) hub_.RemoveTSFilter(a);
        if (b >= 0) hub_.RemoveCMDFilter(b);
      }
    });
  }
  // The changers finish before the deliverer is told to stop, so deliveries overlap their whole
  // run. The number of calls is not checked, since a clash drops the delivery.
  for (auto& t : changers) t.join();
  stop = true;
  deliverer.join();
  EXPECT_EQ(hub_.GetTSFilterCount(), 0);
  EXPECT_EQ(hub_.GetCMDFilterCount(), 0);
  DrainLog();
}

}  // namespace
