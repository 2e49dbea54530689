#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "sinks/support/fake_sink_host.h"

namespace {

using qm::sinks_test::FakeSinkHost;

class FileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dirTemplate[] = "/tmp/qm_file_sink_test_XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    dir_ = dirTemplate;
  }
  void TearDown() override {
    ::unsetenv("QUILLMARSH_REGISTRY");
    std::filesystem::remove_all(dir_);
  }
  void WriteRegistry(const std::string& values) {
    const std::string path = dir_ + "/quillmarsh.reg";
    std::ofstream(path, std::ios::binary)
        << "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\Sinks\\File]\r\n"
        << values;
    ::setenv("QUILLMARSH_REGISTRY", path.c_str(), 1);
  }
  std::vector<uint8_t> ReadOutput() {
    std::ifstream in(dir_ + "/out.ts", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::string dir_;
};

std::vector<uint8_t> Packets(int count, uint8_t fill) {
  std::vector<uint8_t> data(188 * static_cast<size_t>(count), fill);
  for (size_t i = 0; i < data.size(); i += 188) data[i] = 0x47;
  return data;
}

TEST_F(FileSinkTest, RequestsItsFrequencyAndWritesWhatItReceives) {
  WriteRegistry("\"OutputFile\"=\"" + dir_ + "/out.ts\"\r\n\"Frequency\"=dword:1e28f280\r\n");
  FakeSinkHost host(u"SOFTWARE\\Quillmarsh\\Sinks\\File");
  const std::vector<uint8_t> first = Packets(1, 0x11), rest = Packets(50, 0x22);
  // The stream of the new channel starts before ChangeChannel returns.
  host.onChangeChannel = [&](int32_t) {
    host.Deliver(first.data(), static_cast<int32_t>(first.size()));
  };
  ASSERT_TRUE(host.Load(QM_LIB_DIR "/FileSink.so"));
  host.Start();
  ASSERT_TRUE(host.WaitForRequests(1));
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
  FakeSinkHost host(u"SOFTWARE\\Quillmarsh\\Sinks\\File");
  ASSERT_TRUE(host.Load(QM_LIB_DIR "/FileSink.so"));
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

}  // namespace
