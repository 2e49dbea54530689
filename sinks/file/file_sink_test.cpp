/*
 * Runs the built sink module inside a fake host and checks what it leaves behind: the recorded
 * file, the channel requests and the log lines. A case writes the sink's registry values first,
 * since the sink reads them at Start, then loads the module, starts it and delivers packets. The
 * file is read back after Stop, which closes it; until then written bytes may still sit in the
 * stdio buffer.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/process/process.h"
#include "sinks/support/fake_sink_host.h"
#include "sinks/support/test_registry.h"

namespace {

using qm::sinks_test::FakeSinkHost;

const std::string kModule = QM_SINK_MODULE_DIR "/FileSink" QM_SINK_MODULE_SUFFIX;

// The sink's key, one per test process: on Windows the processes of the cases share one registry.
const std::string& SinkKey() {
  static const std::string key =
      "SOFTWARE\\Quillmarsh\\Sinks\\File" + std::to_string(qm::platform::GetCurrentProcessId());
  return key;
}

class FileSinkTest : public ::testing::Test {
 protected:
  // The values are lines of .reg text, each ended by CR LF. They go under the key that MakeHost
  // hands to the sink; with two different keys the sink would find no settings.
  void WriteRegistry(const std::string& values) {
    registry_.Write("[HKEY_LOCAL_MACHINE\\" + SinkKey() + "]\r\n" + values);
  }
  FakeSinkHost MakeHost() const { return FakeSinkHost(qm::platform::Utf8ToUtf16(SinkKey())); }
  std::vector<uint8_t> ReadOutput() {
    std::ifstream in(dir_ + "/out.ts", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  qm::sinks_test::TestRegistry registry_{"qm_file_sink_test"};
  // Read from registry_, so it must stay declared after it: members are initialised in declaration
  // order.
  const std::string dir_ = registry_.Dir().string();
};

// Fills 188-byte packets with one value and puts the sync byte 0x47 at the start of each:
// Packets(2, 0x33) is 376 bytes with 0x47 at 0 and 188.
std::vector<uint8_t> Packets(int count, uint8_t fill) {
  std::vector<uint8_t> data(188 * static_cast<size_t>(count), fill);
  for (size_t i = 0; i < data.size(); i += 188) data[i] = 0x47;
  return data;
}

TEST_F(FileSinkTest, RequestsItsFrequencyAndWritesWhatItReceives) {
  WriteRegistry("\"OutputFile\"=\"" + dir_ + "/out.ts\"\r\n\"Frequency\"=dword:1e28f280\r\n");
  FakeSinkHost host = MakeHost();
  const std::vector<uint8_t> first = Packets(1, 0x11), rest = Packets(50, 0x22);
  // The stream of the new channel starts before ChangeChannel returns.
  host.onChangeChannel = [&](int32_t) {
    host.Deliver(first.data(), static_cast<int32_t>(first.size()));
  };
  ASSERT_TRUE(host.Load(kModule));
  host.Start();
  // ChangeChannel is called on the sink's own thread, so Start may return before the request
  // exists.
  ASSERT_TRUE(host.WaitForRequests(1));
  // 0x1e28f280 in the registry is 506000000.
  EXPECT_EQ(host.Requests(), std::vector<int32_t>({506000000}));
  host.Deliver(rest.data(), static_cast<int32_t>(rest.size()));
  host.NotifyChannelChanged(514000000);
  host.Stop();
  host.Deliver(rest.data(), 188);  // after Stop: dropped
  host.Unload();

  std::vector<uint8_t> expected = first;
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(ReadOutput(), expected);
}

TEST_F(FileSinkTest, WithoutFrequencyItOnlyRecords) {
  WriteRegistry("\"OutputFile\"=\"" + dir_ + "/out.ts\"\r\n");
  FakeSinkHost host = MakeHost();
  ASSERT_TRUE(host.Load(kModule));
  // Start opens the file before it looks for Frequency, so the missing value ends Start with the
  // recording already on.
  host.Start();
  const std::vector<uint8_t> data = Packets(2, 0x33);
  host.Deliver(data.data(), static_cast<int32_t>(data.size()));
  host.Stop();
  host.Unload();
  EXPECT_TRUE(host.Requests().empty());
  EXPECT_EQ(ReadOutput(), data);
  bool logged = false;
  for (const std::string& line : host.LogLines()) {
    logged |= line == "Error. FileSink::Start. No Frequency in the sink's key";
  }
  EXPECT_TRUE(logged);
}

bool HasLine(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& line : lines) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST_F(FileSinkTest, SecondStartIsRefusedAndTheRecordingGoesOn) {
  WriteRegistry("\"OutputFile\"=\"" + dir_ + "/out.ts\"\r\n\"Frequency\"=dword:1e28f280\r\n");
  FakeSinkHost host = MakeHost();
  ASSERT_TRUE(host.Load(kModule));
  host.Start();
  ASSERT_TRUE(host.WaitForRequests(1));
  const std::vector<uint8_t> first = Packets(3, 0x44), second = Packets(2, 0x55);
  host.Deliver(first.data(), static_cast<int32_t>(first.size()));
  host.Start();  // refused: the file is not truncated, no second request is made
  host.Deliver(second.data(), static_cast<int32_t>(second.size()));
  host.Stop();
  host.Unload();

  EXPECT_EQ(host.Requests().size(), 1u);
  std::vector<uint8_t> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  // Three packets and then two, 940 bytes; a second open with "wb" would have lost the first
  // three.
  EXPECT_EQ(ReadOutput(), expected);
  EXPECT_TRUE(HasLine(host.LogLines(), "Error. FileSink::Start. The sink is already started"));
}

TEST_F(FileSinkTest, AFailedWriteIsLoggedOnceAndStopsTheRecording) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no device that fails every write as /dev/full does";
#endif
  // /dev/full accepts the open and fails every write that reaches it.
  WriteRegistry("\"OutputFile\"=\"/dev/full\"\r\n");
  FakeSinkHost host = MakeHost();
  ASSERT_TRUE(host.Load(kModule));
  host.Start();
  const std::vector<uint8_t> data = Packets(400, 0x66);  // larger than any stdio buffer
  // 400 packets are 75200 bytes, so the first delivery fails, is logged and closes the file; the
  // other two find no file and return without a log line.
  for (int i = 0; i < 3; ++i) host.Deliver(data.data(), static_cast<int32_t>(data.size()));
  host.Stop();
  host.Unload();

  int errors = 0;
  for (const std::string& line : host.LogLines()) {
    // The prefix stops at the bracket because the strerror text after it differs between systems.
    if (line.rfind("Error. FileSink::OnTSData. Unable to write to /dev/full (", 0) == 0) ++errors;
  }
  EXPECT_EQ(errors, 1);
}

}  // namespace
