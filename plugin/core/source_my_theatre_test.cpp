// The MyTheatre source adapter against the stand-in DVBCore: host filters, delivery, stream
// information from the host channel list, and channel changes.
#include "plugin/core/source_my_theatre.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log_writer.h"
#include "host/dvbcore/dvbcore_control.h"
#include "platform/sync/manual_reset_event.h"
#include "platform/text/text.h"
#include "tests/support/await.h"
#include "tests/support/channel_database_writer.h"
#include "tests/support/registry_fixture.h"

namespace fs = std::filesystem;
using qm::host::DVBCoreControl;
using qm::host::HostChannel;
using qm::host::HostChannelList;

namespace {

// Pops until the process-wide log queue is empty, so a call also discards the lines of earlier
// steps. Tests drain once before the action under test and again after it, and then count only
// what that action wrote. The text becomes UTF-8 so that narrow string literals can be searched
// for in it.
std::vector<std::string> DrainLog() {
  std::vector<std::string> lines;
  LogRecord r;
  while (CQMGELogWriter::GetInstance()->PopMessage(&r))
    lines.push_back(qm::platform::Utf16ToUtf8(r.text));
  return lines;
}

// Counts matching lines, not matches: a line that holds the text twice adds one.
int CountContaining(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

// What the callbacks below received; each gets it through its context pointer. Only the buffer
// counters are atomic. The command list is a plain vector, so a test that expects a command from
// another thread must wait for commandArrived before reading it.
struct Recorder {
  std::atomic<int> tsBuffers{0};
  std::atomic<int> tsBytes{0};
  std::vector<std::pair<int32_t, intptr_t>> commands;
  qm::platform::ManualResetEvent commandArrived;
};

int32_t QM_STDCALL OnTS(const uint8_t*, int32_t length, void* ctx) {
  auto* r = static_cast<Recorder*>(ctx);
  ++r->tsBuffers;
  r->tsBytes += length;
  return 1;
}

int32_t QM_STDCALL OnCommand(int32_t command, intptr_t parameter, void* ctx) {
  auto* r = static_cast<Recorder*>(ctx);
  r->commands.emplace_back(command, parameter);
  // Set comes after the entry is stored, so whoever wakes from the wait finds the command in the
  // list.
  r->commandArrived.Set();
  return 1;
}

int32_t QM_STDCALL OnSection(int32_t, const uint8_t*, int32_t, void*) { return 1; }

// A temporary installation: registry file, frequency map, channels.mdb, a MyTheatre program.
class AdapterTest : public ::testing::Test {
 protected:
  // The adapter already exists here as a member but reads no settings until StartAdapter, so a
  // test can still replace the registry or add a frequency map first. The DVBCore control object
  // and the log are shared by the whole process and must be emptied, or filters and lines of an
  // earlier test would be counted.
  void SetUp() override {
    fs::create_directories(dir_ / "Sources" / "MyTheatre");
    fs::create_directories(dir_ / "mt");
    WriteRegistry("/nonexistent/mt");
    DVBCoreControl::Instance().Reset();
    DrainLog();
  }
  // Runs after every test, also after those that have called Close themselves, so Close has to
  // bear being called twice.
  void TearDown() override { adapter_.Close(); }

  // Rewrites the whole registry file. It takes effect only through a settings object made
  // afterwards, so call it before StartAdapter. The default executable does not exist, so a test
  // that wants a program to run must name one.
  void WriteRegistry(const std::string& executable, uint32_t codePage = 28591) {
    std::ostringstream reg;
    char cp[16];
    // A registry dword is eight hexadecimal digits: code page 28591 becomes 00006faf.
    std::snprintf(cp, sizeof cp, "%08x", codePage);
    using qm::test_support::RegString;
    reg << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh]\n\"Install path\"="
        << RegString(dir_.string()) << "\n\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\Sources\\MyTheatre]\n"
        << "\"FrequencyMapFile\"=\"freq.ini\"\n\"Executable\"=" << RegString(executable) << "\n"
        << "\"ExecutableDir\"=" << RegString((dir_ / "mt").string())
        << "\n\"Codepage\"=dword:" << cp << "\n";
    registry_.Write(reg.str());
  }

  // The keys are in thousandths of the unit that requests use: the line "11836 = 5" answers a
  // request for 11836000 with host channel 5. A value of 0 or an empty one leaves the frequency
  // without a channel.
  void WriteFreqMap(const std::string& frequencies) {
    std::ofstream(dir_ / "Sources" / "MyTheatre" / "freq.ini")
        << "[Frequencies]\r\n"
        << frequencies << "\r\n[EPGScanList]\r\n";
  }

  // channels.mdb with the given channel rows (JSON objects of an mdbgen description).
  void WriteChannels(const std::string& rows) {
    const std::string problem = qm::test_support::WriteChannelDatabase(
        dir_ / "mt" / "channels.mdb",
        "{\"channels\": [" + rows + "], \"favorites\": [{\"FavID\": 1, \"Name\": \"TV\"}]}");
    // A failed ASSERT leaves only this helper; the calling test goes on with its next statement.
    ASSERT_EQ(problem, "");
  }

  // Makes a new settings object each time, so that Init sees the registry as last written. The
  // name test relies on this to change the code page between cases.
  void StartAdapter() {
    settings_ = std::make_unique<CQMMTSettings>();
    adapter_.Init(0, settings_.get());
  }

  // A valid host list with a single service. audioKind becomes the descriptor of the only audio
  // track, of which GetStreamInfo uses the low four bits; a videoPid of 0 makes the service a
  // radio program.
  static HostChannelList OneService(const std::string& name, uint32_t audioKind,
                                    uint16_t videoPid) {
    HostChannelList list;
    list.valid = true;
    list.networkId = 1;
    list.transportStreamId = 1051;
    HostChannel c;
    c.programNumber = 28106;
    c.pmtPid = 0x100;
    c.pcrPid = 0x101;
    c.videoPid = videoPid;
    c.teletextPid = 0x104;
    c.serviceName = name;
    c.providerName = "ARD";
    c.audioPids = {0x102};
    c.audioDescs = {audioKind};
    list.channels.push_back(c);
    return list;
  }

  // The order of these members matters: dir_ is taken from registry_, and adapter_ comes last so
  // that it is destroyed before the settings object it was given.
  qm::test_support::RegistryFixture registry_{"qm_adapter"};
  const fs::path dir_ = registry_.Dir();
  std::unique_ptr<CQMMTSettings> settings_;
  CQMTSSourceMyTheatre adapter_;
};

TEST_F(AdapterTest, InitAddsHostFiltersAndCloseRemovesEverything) {
  StartAdapter();
  auto& core = DVBCoreControl::Instance();
  const auto filters = core.Filters();
  // Four, not five: the PMT filter is missing because GetStreamInfo adds it on its first success,
  // when the PMT PID is known.
  ASSERT_EQ(filters.size(), 4u);
  EXPECT_EQ(filters[0].kindOrPid, QM_DVB_FILTER_RAW_TS);
  EXPECT_EQ(filters[0].count, 90u);
  EXPECT_EQ(filters[1].kindOrPid, QM_DVB_FILTER_NOTIFICATIONS);
  EXPECT_EQ(filters[2].kindOrPid, QM_DVB_FILTER_PROGRAM_STREAM);
  EXPECT_EQ(filters[3].kindOrPid, QM_DVB_PID_EIT);
  EXPECT_EQ(filters[3].count, 100u);

  Recorder r;
  adapter_.SetTSFilter(OnTS, &r, 8);
  adapter_.SetCMDFilter(OnCommand, &r);
  // PID 17 is refused, while 18, the DVB PID of the event information table, is accepted.
  EXPECT_EQ(adapter_.SetSectionFilter(17, OnSection, nullptr), -1);
  EXPECT_GE(adapter_.SetSectionFilter(18, OnSection, nullptr), 0);
  // None of the three subscribers has unsubscribed, so the zero counts below show that Close
  // itself empties the hub's tables.
  adapter_.Close();
  EXPECT_TRUE(core.Filters().empty());
  EXPECT_EQ(adapter_.GetTSFilterCount(), 0);
  EXPECT_EQ(adapter_.GetCMDFilterCount(), 0);
  EXPECT_EQ(adapter_.GetSectionFilterCount(), 0);
}

TEST_F(AdapterTest, RawBuffersAndTheLengthErrorReportedOncePerSwitch) {
  StartAdapter();
  Recorder r;
  adapter_.SetTSFilter(OnTS, &r, 8);
  auto& core = DVBCoreControl::Instance();
  // 376 bytes are two whole packets of 188. The 300 bytes delivered later are one packet and 112
  // bytes over, which makes the buffer invalid.
  std::vector<uint8_t> bytes(376, 0x47);
  core.Deliver(QM_DVB_FILTER_RAW_TS, bytes.data(), 376);
  EXPECT_EQ(r.tsBuffers.load(), 1);
  EXPECT_EQ(r.tsBytes.load(), 376);

  const std::string error = "Transport stream packet(s) length is not multiple of 188 bytes";
  core.Deliver(QM_DVB_FILTER_RAW_TS, bytes.data(), 300);
  EXPECT_EQ(CountContaining(DrainLog(), error), 0) << "not armed before a switch";
  core.Notify(QM_DVB_NOTIFY_SWITCH_DONE);
  // The notification arms one report and the first bad buffer uses it up, so three bad buffers
  // give one line. The next notification arms it again.
  for (int i = 0; i < 3; ++i) core.Deliver(QM_DVB_FILTER_RAW_TS, bytes.data(), 300);
  EXPECT_EQ(CountContaining(DrainLog(), error), 1);
  core.Notify(QM_DVB_NOTIFY_SWITCH_DONE);
  core.Deliver(QM_DVB_FILTER_RAW_TS, bytes.data(), 300);
  EXPECT_EQ(CountContaining(DrainLog(), error), 1);
  // Still the one good buffer from the start: none of the five bad ones reached the subscriber,
  // whether reported or not.
  EXPECT_EQ(r.tsBuffers.load(), 1) << "bad buffers are dropped";
}

TEST_F(AdapterTest, NotificationsBecomeCommands) {
  StartAdapter();
  Recorder r;
  adapter_.SetCMDFilter(OnCommand, &r);
  auto& core = DVBCoreControl::Instance();
  core.Notify(QM_DVB_NOTIFY_0100);
  core.Notify(QM_DVB_NOTIFY_SWITCH_DONE);
  // A code the adapter does not know must produce no command, hence two commands from three
  // notifications.
  core.Notify(0x12345678);
  ASSERT_EQ(r.commands.size(), 2u);
  EXPECT_EQ(r.commands[0], std::make_pair(1, intptr_t{0}));
  EXPECT_EQ(r.commands[1].first, 2);
  const auto* tuning = reinterpret_cast<const TuningParams*>(r.commands[1].second);
  // The parameter is the address of the adapter's own tuning record, not of a copy, so a
  // subscriber that keeps the pointer sees later channel changes through it.
  EXPECT_EQ(tuning, &adapter_.CurrentTuning());
  // No channel was requested yet, so these are the values the record starts with.
  EXPECT_EQ(tuning->frequency, 52000000);
  EXPECT_EQ(tuning->bandwidth, 1);
}

// Reverses StoreName and checks its framing on the way. It uses EXPECT because ASSERT cannot be
// used in a function that returns a value.
std::u16string DecodeName(const uint8_t* area, int32_t length) {
  std::u16string s;
  EXPECT_EQ(area[0], 0x11);
  // Length counts the table byte but not the closing zero. Three characters give length 7 and
  // pairs at 1, 3 and 5; an empty name gives length 1 and no pass through the loop.
  for (int32_t i = 1; i + 1 < length + 1 && i + 1 <= length; i += 2)
    s.push_back(static_cast<char16_t>((area[i] << 8) | area[i + 1]));
  EXPECT_EQ(area[length], 0);
  EXPECT_EQ(area[length + 1], 0);
  return s;
}

TEST_F(AdapterTest, StreamInformationFromTheHostList) {
  StartAdapter();
  auto& core = DVBCoreControl::Instance();
  StreamInfo info{};
  // No channel list has been set since the reset, so its valid field reads 0 and GetStreamInfo
  // returns before touching info.
  EXPECT_EQ(adapter_.GetStreamInfo(&info), 0) << "no valid service";

  // StoreName measures the host field with its two prefix bytes and accepts 3 to 63 bytes. The
  // empty name falls below that and becomes "unknown"; 61 letters make exactly 63 bytes and pass
  // uncut, the longest name that can.
  struct Case {
    std::string name;
    uint32_t codePage;
    std::u16string expected;
  } cases[] = {
      {"", 28591, u"unknown"},
      {"Das Erste", 28591, u"Das Erste"},
      {"12345678", 28591, u"12345678"},  // 10 host bytes give 8 characters
      {std::string("\xBF\xD5\xE0\xD2\xEB\xD9", 6), 28595, u"Первый"},  // ISO 8859-5
      {std::string(61, 'x'), 28591, std::u16string(61, u'x')},
      {std::string("\x8A\xE8", 2), 1250, u"\u0160\u010D"},  // Windows Central European
      {std::string("Caf\x81", 4), 1252, u"Caf\u0081"},      // Windows' C1 control for 0x81
      {"Das Erste", 12345, u""},                            // unknown code page
      {"ZDF", 12345, u""},
  };
  std::vector<std::string> log;
  for (const auto& c : cases) {
    WriteRegistry("/nonexistent/mt", c.codePage);
    StartAdapter();
    core.SetChannelList(OneService(c.name, 0, 0x101));
    DrainLog();
    ASSERT_EQ(adapter_.GetStreamInfo(&info), 1);
    // Each case drains the log, so the lines are gathered here for the count across all cases
    // after the loop.
    for (auto& line : DrainLog()) log.push_back(std::move(line));
    EXPECT_EQ(DecodeName(info.serviceName, info.serviceNameLength), c.expected) << c.name;
    EXPECT_EQ(info.serviceNameLength, static_cast<int32_t>(1 + 2 * c.expected.size()));
    // The provider name goes through the same code page, so under 12345 it is empty too and cannot
    // be compared with ARD.
    if (c.codePage != 12345) {
      EXPECT_EQ(DecodeName(info.providerName, info.providerNameLength), u"ARD");
    }
  }
  // Two cases use page 12345, but CheckCodePage remembers the last page it reported and stays
  // silent the second time.
  EXPECT_EQ(CountContaining(log, "Code page 12345 of the setting Codepage is not supported"), 1)
      << "reported once";
  EXPECT_EQ(info.programNumber, 28106);
  EXPECT_EQ(info.transportStreamId, 1051);
  EXPECT_EQ(info.networkId, 1);
  EXPECT_EQ(info.pmtPid, 0x100);
  EXPECT_EQ(info.pcrPid, 0x101);
  EXPECT_EQ(info.videoPid, 0x101);
  EXPECT_EQ(info.audioPid, 0x102);
  EXPECT_EQ(info.teletextPid, 0x104);
  // Television, because the video PID is not 0.
  EXPECT_EQ(info.programType, 1);
  EXPECT_EQ(info.audioStreamType, 3);
}

TEST_F(AdapterTest, StreamInformationAudioKindsRadioAndOnePmtFilter) {
  StartAdapter();
  auto& core = DVBCoreControl::Instance();
  StreamInfo info{};
  // Pairs of descriptor and expected stream type. 0x10 shows the mask: its low four bits are 0, so
  // it reads as kind 0 and gives 3. Kind 5 is unknown and falls back to 6 with an error line.
  const std::pair<uint32_t, uint8_t> kinds[] = {{0, 3}, {1, 4}, {2, 6}, {0x10, 3}, {5, 6}};
  for (const auto& [kind, type] : kinds) {
    core.SetChannelList(OneService("Radio", kind, 0));
    DrainLog();
    ASSERT_EQ(adapter_.GetStreamInfo(&info), 1);
    EXPECT_EQ(info.audioStreamType, type) << kind;
    EXPECT_EQ(info.programType, 2);
    EXPECT_EQ(CountContaining(DrainLog(), "GetStreamInfo. Error. Unknown audio type 5"),
              kind == 5 ? 1 : 0);
  }
  int pmtFilters = 0;
  // Five successful calls leave one filter on the PMT PID: pmtFilter_ is non-zero after the first,
  // and the later calls skip the adding.
  for (const auto& f : core.Filters()) pmtFilters += f.kindOrPid == 0x100;
  EXPECT_EQ(pmtFilters, 1);
}

// The MyTheatre program stand-in: a script (a batch file on Windows) that writes its arguments
// to <dir>/args.txt, whole (written aside, then renamed).
std::string MakeProgram(const fs::path& dir) {
#ifdef _WIN32
  const fs::path script = dir / "mytheatre.bat";
  const std::string aside = (dir / "args.tmp").string();
  // The redirection comes first: "... 6> file" would redirect handle 6.
  std::ofstream(script) << "@>\"" << aside << "\" echo %*\r\n@move /y \"" << aside << "\" \""
                        << (dir / "args.txt").string() << "\" > nul\r\n";
#else
  const fs::path script = dir / "mytheatre.sh";
  std::ofstream(script) << "#!/bin/sh\necho \"$@\" > '" << (dir / "args.tmp").string()
                        << "' && mv '" << (dir / "args.tmp").string() << "' '"
                        << (dir / "args.txt").string() << "'\n";
  // Without the execute permission the script could not be started, and ChangeChannel would take
  // its fallback to the host instead.
  fs::permissions(script, fs::perms::owner_all);
#endif
  return script.string();
}

// The arguments of the program's last run, taken away; empty when it did not run within
// `limit`.
std::string TakeArguments(const fs::path& dir, std::chrono::milliseconds limit) {
  const fs::path file = dir / "args.txt";
  // The rename in the script makes args.txt appear complete, so its existence is enough to start
  // reading.
  if (!qm::test_support::Await([&] { return fs::exists(file); }, limit)) return "";
  std::ifstream in(file, std::ios::binary);
  std::string line;
  std::getline(in, line);
  // The file must be closed first: Windows does not delete a file that this stream still holds
  // open. Deleting it lets the next call see only a new run.
  in.close();
  fs::remove(file);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// Frequency 12100000 maps to channel 6, which the host is not showing, so the program runs.
// 11836000 maps to channel 5, whose network, transport stream and service numbers match the host
// list, so only a delayed acknowledgement follows.
TEST_F(AdapterTest, ChangeChannelRunsTheProgramOrAcknowledgesWhenTuned) {
  WriteRegistry(MakeProgram(dir_));
  WriteFreqMap("11836 = 5\r\n12000 = 0\r\n12100 = 6\r\n");
  WriteChannels(
      "{\"CHID\": 5, \"Name\": \"Das Erste\", \"NetID\": 1, \"TSID\": 1051, \"SID\": 28106, "
      "\"FavID\": 1, \"ChNum\": 1},"
      "{\"CHID\": 6, \"Name\": \"ZDF\", \"NetID\": 1, \"TSID\": 1079, \"SID\": 28006, \"FavID\": "
      "1, \"ChNum\": 2}");
  StartAdapter();
  Recorder r;
  adapter_.SetCMDFilter(OnCommand, &r);
  auto& core = DVBCoreControl::Instance();
  core.SetChannelList(OneService("Das Erste", 0, 0x101));  // the host shows channel 5

  TuningParams request = QMDefaultTuningParams();
  request.frequency = 12100000;
  EXPECT_EQ(adapter_.ChangeChannel(&request), 1);
  EXPECT_EQ(TakeArguments(dir_, std::chrono::seconds(20)), "/SET /CHID 6");
  // The record changes with the request itself; no notification has come from the host yet.
  EXPECT_EQ(adapter_.CurrentTuning().frequency, 12100000);
  EXPECT_TRUE(r.commands.empty()) << "acknowledged only by the host's notification";

  request.frequency = 11836000;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(adapter_.ChangeChannel(&request), 1);
  // The acknowledgement arrives on the timer's thread. This wait must come before the command list
  // is read.
  ASSERT_TRUE(r.commandArrived.Wait(5000));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The delay is 50 ms; the limit of 40 leaves room for timer inaccuracy.
  EXPECT_GE(waited, std::chrono::milliseconds(40)) << "acknowledged about 50 ms later";
  ASSERT_EQ(r.commands.size(), 1u);
  EXPECT_EQ(r.commands[0].first, 2);
  EXPECT_EQ(TakeArguments(dir_, std::chrono::milliseconds(200)), "")
      << "no process for a channel already tuned";
}

// An entry mapped to 0 and a frequency missing from the map, which looks up as -1, are both
// refused before the tuning record is touched, as the last check shows.
TEST_F(AdapterTest, ChangeChannelRefusesUnmappedAndAbsentFrequencies) {
  WriteFreqMap("11836 = 5\r\n12000 = 0\r\n");
  StartAdapter();
  TuningParams request = QMDefaultTuningParams();
  DrainLog();
  struct Case {
    int32_t frequency;
    const char* line;
  } cases[] = {
      {12000000, "Either requested channel frequency (12000000) or MT channel Id (0) is invalid"},
      {13000000, "Either requested channel frequency (13000000) or MT channel Id (-1) is invalid"},
  };
  for (const auto& c : cases) {
    request.frequency = c.frequency;
    EXPECT_EQ(adapter_.ChangeChannel(&request), 0);
    EXPECT_EQ(CountContaining(DrainLog(), c.line), 1) << c.line;
  }
  EXPECT_EQ(adapter_.CurrentTuning().frequency, 52000000);
}

// No channel database is written here: the channel number from the map is enough to send the host
// its message.
TEST_F(AdapterTest, ChangeChannelFallsBackToTheHostWhenTheProgramCannotStart) {
  WriteRegistry((dir_ / "no-such-program").string());
  WriteFreqMap("11836 = 5\r\n");
  StartAdapter();
  class Handler : public CQMTSSourceEPGHandlerBase {
  } handler;
  // Left attached on purpose: ChangeChannel must detach the handler itself, with a log line,
  // before it switches.
  adapter_.SetEPGHandler(&handler);
  DrainLog();
  TuningParams request = QMDefaultTuningParams();
  request.frequency = 11836000;
  EXPECT_EQ(adapter_.ChangeChannel(&request), 1);
  const auto sent = DVBCoreControl::Instance().SentMessages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message, QM_DVB_MSG_SET_CHANNEL);
  EXPECT_EQ(sent[0].param, 5u);
  const auto log = DrainLog();
  EXPECT_EQ(CountContaining(
                log, "EPG callback handler had to be removed before the channel change request!"),
            1);
  EXPECT_EQ(CountContaining(log, "Error executing the channel change command (\"" +
                                     (dir_ / "no-such-program").string() + "\" /SET /CHID 5)"),
            1);
  EXPECT_EQ(adapter_.IsEPGHandlerSet(), 0);
}

TEST_F(AdapterTest, ChannelNamesAndFrequencyLists) {
  WriteFreqMap("11836 = 5\r\n12000 = \r\n12100 = 9\r\n");
  WriteChannels(
      "{\"CHID\": 5, \"Name\": \"Das Erste\", \"NetID\": 1, \"TSID\": 1051, \"SID\": 28106, "
      "\"FavID\": 1, \"ChNum\": 1}");
  StartAdapter();
  std::u16string name;
  EXPECT_EQ(adapter_.GetChannelParams(11836000, &name), 1);
  EXPECT_EQ(name, u"Das Erste");
  EXPECT_EQ(adapter_.GetChannelParams(12100000, &name), 0)
      << "mapped to a channel not in the database";
  std::vector<int32_t> all, mapped;
  EXPECT_EQ(adapter_.GetFrequencyList(&all, 0), 1);
  EXPECT_EQ(adapter_.GetFrequencyList(&mapped, 1), 1);
  EXPECT_EQ(all.size(), 3u);
  // The entry without a value is skipped. 12100 stays because it has a channel number, although
  // channel 9 is not in the database.
  EXPECT_EQ(mapped.size(), 2u);
}

}  // namespace

namespace {

// An EPG processor that records its life in a global (the factory is a plain function).
struct FakeEPGRecord {
  // Atomic because the test body, the removing thread and the delivering thread all touch these
  // counters.
  std::atomic<int> created{0}, started{0}, stopped{0}, destroyed{0}, sections{0};
  std::atomic<CQMTSSourceEPGHandlerBase*> handler{nullptr};
  qm::platform::ManualResetEvent stopEntered;
  // Starts set, so a stop passes straight through unless a test resets it to hold the stop open.
  qm::platform::ManualResetEvent releaseStop{true};
};
// Must point to a live record from before the first processor is made until the last one is
// destroyed, since even the destructor writes through it.
FakeEPGRecord* gEPG = nullptr;

class FakeEPGProcessor : public IQMTSEPGProcessor {
 public:
  FakeEPGProcessor() { ++gEPG->created; }
  ~FakeEPGProcessor() override { ++gEPG->destroyed; }
  int32_t StartEPGProcessing(CQMTSSourceEPGHandlerBase* handler) override {
    gEPG->handler = handler;
    ++gEPG->started;
    return 1;
  }
  // Announces that the stop has begun, then blocks until released. The count rises only
  // afterwards, so stopped tells of finished stops.
  int32_t StopEPGProcessing() override {
    gEPG->stopEntered.Set();
    gEPG->releaseStop.Wait();
    ++gEPG->stopped;
    return 1;
  }
  int32_t AddEPGSection(const uint8_t*, int32_t) override {
    ++gEPG->sections;
    return 1;
  }
};

std::unique_ptr<IQMTSEPGProcessor> MakeFakeEPGProcessor(CQMMTSettings*) {
  return std::make_unique<FakeEPGProcessor>();
}

std::atomic<int> gSectionsToSubscribers{0};
int32_t QM_STDCALL CountSection(int32_t, const uint8_t*, int32_t, void*) {
  ++gSectionsToSubscribers;
  return 1;
}

}  // namespace

TEST_F(AdapterTest, GuideHandlerAttachmentRunsOneProcessorPerHandler) {
  FakeEPGRecord record;
  gEPG = &record;
  // The counter is global and would otherwise carry over from an earlier run in the same process.
  gSectionsToSubscribers = 0;
  CQMTSSourceMyTheatre::SetEPGProcessorFactory(MakeFakeEPGProcessor);
  StartAdapter();
  adapter_.SetSectionFilter(18, CountSection, nullptr);
  CQMTSSourceEPGHandlerBase first, second;
  // The second and third bytes hold the section length in their low 12 bits: 0x00D is 13, which
  // with the three header bytes makes the 16 bytes of the array.
  const uint8_t section[16] = {0x50, 0xF0, 0x0D};
  auto& core = DVBCoreControl::Instance();

  // Without a handler the sections reach the subscribers only.
  core.Deliver(QM_DVB_PID_EIT, section, sizeof section);
  EXPECT_EQ(record.sections.load(), 0);
  EXPECT_EQ(gSectionsToSubscribers.load(), 1);

  EXPECT_EQ(adapter_.SetEPGHandler(&first), 0);
  EXPECT_EQ(record.started.load(), 1);
  EXPECT_EQ(record.handler.load(), &first);
  DrainLog();
  EXPECT_EQ(adapter_.SetEPGHandler(&second), -1);
  EXPECT_EQ(CountContaining(DrainLog(),
                            "Error. CQMTSSourceMyTheatre::SetEPGHandler. "
                            "CQMTSSourceControlBase::SetEPGHandler has returned error (probably "
                            "previous EPG handler was not removed)"),
            1);
  // The refused handler must not cause a second processor to be made.
  EXPECT_EQ(record.created.load(), 1);

  core.Deliver(QM_DVB_PID_EIT, section, sizeof section);
  EXPECT_EQ(record.sections.load(), 1);
  EXPECT_EQ(gSectionsToSubscribers.load(), 2);

  // While a stop holds the EPG lock, a section is kept from the processor but still reaches
  // the subscribers; the delivery does not wait.
  record.releaseStop.Reset();
  // Needs its own thread because the call blocks inside the fake's stop while it holds the EPG
  // lock.
  std::thread remover([&] { EXPECT_EQ(adapter_.RemoveEPGHandler(nullptr), 0); });
  // Once the stop has been entered, the lock is certainly held; delivering earlier could still
  // find it free.
  ASSERT_TRUE(record.stopEntered.Wait(10000));
  DrainLog();
  std::thread delivery([&] { core.Deliver(QM_DVB_PID_EIT, section, sizeof section); });
  // Joined before the stop is released: a delivery that waited for the lock would hang here.
  delivery.join();
  EXPECT_EQ(record.sections.load(), 1);
  EXPECT_EQ(gSectionsToSubscribers.load(), 3);
  EXPECT_EQ(CountContaining(DrainLog(),
                            "Warning. CQMTSSourceMyTheatre::ProcessFilterEITSections. EPG "
                            "processor is blocked. Dropping buffer"),
            1);
  record.releaseStop.Set();
  // The processor is deleted after its stop returns, so the counts below are settled only once the
  // remover has ended.
  remover.join();
  EXPECT_EQ(record.stopped.load(), 1);
  EXPECT_EQ(record.destroyed.load(), 1);
  EXPECT_FALSE(adapter_.HasEPGProcessor());
  EXPECT_EQ(adapter_.IsEPGHandlerSet(), 0);

  // A processor still attached at Close is stopped and deleted.
  EXPECT_EQ(adapter_.SetEPGHandler(&second), 0);
  adapter_.Close();
  EXPECT_EQ(record.stopped.load(), 2);
  EXPECT_EQ(record.destroyed.load(), 2);
  // The factory is process-wide and would otherwise serve later tests. Close has already deleted
  // the last processor, so TearDown's second Close finds none that would use the cleared gEPG.
  CQMTSSourceMyTheatre::SetEPGProcessorFactory(nullptr);
  gEPG = nullptr;
}
