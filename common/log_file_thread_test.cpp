#include "common/log_file_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/environment.h"
#include "platform/process/paths.h"
#include "platform/process/process.h"
#include "platform/text/text.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace pf = qm::platform;

#ifdef _WIN32
constexpr bool kDriveLettersArePrefixed = false;
#else
constexpr bool kDriveLettersArePrefixed = true;
#endif

// A temporary folder per test. On Linux the log file is the system's drive-letter path, which
// lands under the folder as prefix; on Windows such a path is the machine's own, shared by every
// test process, so the file lies in the folder.
class LogFileThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> serial{0};
    prefix_ = (std::filesystem::temp_directory_path() /
               ("qm_log_test_" + std::to_string(pf::GetCurrentProcessId()) + "_" +
                std::to_string(serial++)))
                  .string();
    std::filesystem::remove_all(prefix_);
    ASSERT_TRUE(std::filesystem::create_directory(prefix_));
    pf::SetEnvironmentVariable("QUILLMARSH_PREFIX", prefix_);
    pf::UnsetEnvironmentVariable("QUILLMARSH_DEBUG_OUTPUT");
    logPath_ = kDriveLettersArePrefixed ? u"c:\\quillplugin.log"
                                        : pf::Utf8ToUtf16(prefix_) + u"\\quillplugin.log";
    writer_ = std::make_unique<CQMGELogWriter>();
  }
  void TearDown() override {
    pf::UnsetEnvironmentVariable("QUILLMARSH_PREFIX");
    pf::UnsetEnvironmentVariable("QUILLMARSH_DEBUG_OUTPUT");
    std::error_code ignored;
    std::filesystem::remove_all(prefix_, ignored);
  }

  void RemoveLogFile() const {
    std::error_code ignored;
    std::filesystem::remove(pf::ToNativePath(logPath_), ignored);
  }

  std::string FileText() const {
    std::ifstream in(pf::ToNativePath(logPath_), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The messages of the file's lines (what follows the time and its three spaces).
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    const std::string text = FileText();
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
      const std::string line = text.substr(start, end - start);
      const std::size_t gap = line.find("   ");
      messages.push_back(gap == std::string::npos ? line : line.substr(gap + 3));
    }
    EXPECT_EQ(start, text.size()) << "the file does not end with CR LF";
    return messages;
  }

  // Starts a thread on what is already queued and stops it again; Stop drains the queue.
  void RunOnce(int32_t level) {
    CQMGELogFileThread thread(logPath_, level, writer_.get());
    ASSERT_TRUE(thread.Start());
    EXPECT_TRUE(thread.Stop());
  }

  std::string prefix_;
  std::u16string logPath_;
  std::unique_ptr<CQMGELogWriter> writer_;
};

TEST_F(LogFileThreadTest, LevelFiltering) {
  struct Case {
    int32_t configured;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {0, {}},
      {-1, {}},
      {1, {"level 1", "level 4"}},
      {2, {"level 1", "level 2", "level 4"}},
      {3, {"level 1", "level 2", "level 3", "level 4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    RemoveLogFile();
    for (int level = 1; level <= 5; ++level)
      writer_->LogFormat(static_cast<LogLevel>(level), u"level %d", level);
    pf::SetEnvironmentVariable("QUILLMARSH_DEBUG_OUTPUT", "1");
    testing::internal::CaptureStderr();
    RunOnce(c.configured);
    const std::string debugOutput = testing::internal::GetCapturedStderr();

    std::vector<std::string> expected = {"Logging is started"};
    std::string expectedDebug;
    for (const std::string& m : c.written) {
      expected.push_back(m);
      expectedDebug += m + "\n";
    }
    EXPECT_EQ(Messages(), expected);
    EXPECT_EQ(debugOutput, expectedDebug);
    LogRecord record;
    EXPECT_EQ(writer_->PopMessage(&record), 0) << "filtered records are discarded, not kept";
  }
}

TEST_F(LogFileThreadTest, ElevenQueuedBeforeTheThreadRuns) {
  for (int i = 1; i <= 11; ++i) writer_->LogFormat(LogLevel::Error, u"Error. Test::Run. %d", i);
  RunOnce(1);
  std::vector<std::string> expected = {"Logging is started"};
  for (int i = 2; i <= 11; ++i) expected.push_back("Error. Test::Run. " + std::to_string(i));
  EXPECT_EQ(Messages(), expected);
}

TEST_F(LogFileThreadTest, AppendsAcrossRuns) {
  writer_->Log(LogLevel::Error, u"first");
  RunOnce(1);
  writer_->Log(LogLevel::Error, u"second");
  RunOnce(1);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Logging is started", "first",
                                                  "Logging is started", "second"}));
}

TEST_F(LogFileThreadTest, LineIsTimeThreeSpacesTextCrLf) {
  LogRecord record{};
  // Sat 3 Feb 2001, 04:05:06: the record's time, not the time of writing.
  record.time = {6, 5, 4, 3, 1, 101, 6, 33, 0};
  record.level = 1;
  const std::u16string text = u"Gr\u00fc\u00dfe \u20ac\nnext";
  std::copy(text.begin(), text.end(), record.text);
  // The tests run in the "C" locale, whose "%c" is "%a %b %e %H:%M:%S %Y" in glibc and
  // "%m/%d/%y %H:%M:%S" in the Windows C runtime.
  const std::string time =
      kDriveLettersArePrefixed ? "Sat Feb  3 04:05:06 2001" : "02/03/01 04:05:06";
  EXPECT_EQ(CQMGELogFileThread::FormatFileLine(record), time +
                                                            "   Gr\xc3\xbc\xc3\x9f"
                                                            "e \xe2\x82\xac\r\nnext\r\n");

  writer_->Log(LogLevel::Error, u"hello");
  RunOnce(1);
  const std::string file = FileText();
  const std::size_t line = file.find("\r\n") + 2;
  const std::size_t gap = file.find("   hello\r\n", line);
  ASSERT_NE(gap, std::string::npos) << file;
  EXPECT_GT(gap, line);
  EXPECT_NE(file[gap - 1], ' ') << "more than three spaces: " << file;
}

TEST_F(LogFileThreadTest, UnopenableFileStillGivesDebugOutput) {
  const std::u16string kMissing = u"/nonexistent-" + std::u16string(u"dir") + u"/x.log";
  pf::SetEnvironmentVariable("QUILLMARSH_DEBUG_OUTPUT", "1");
  writer_->Log(LogLevel::Info, u"Info. Test. no file");
  testing::internal::CaptureStderr();
  {
    CQMGELogFileThread thread(kMissing, 2, writer_.get());
    ASSERT_TRUE(thread.Start());
    EXPECT_TRUE(thread.Stop());
  }
  // The set-up mistake is said on standard error (path and reason) and joins the log's lines.
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Info. Test. no file\n"), std::string::npos) << err;
  // The reason is the system's own wording.
  const std::string problem = "Log file " + pf::ToNativePath(kMissing) + " cannot be opened (" +
                              (kDriveLettersArePrefixed ? "No such file or directory)" : "");
  EXPECT_NE(err.find("quillmarsh: " + problem), std::string::npos) << err;
  EXPECT_NE(err.find("Error. CQMGELogFileThread::Run. " + problem), std::string::npos) << err;
  EXPECT_EQ(err.find("quillmarsh: ", err.find("quillmarsh: ") + 1), std::string::npos)
      << "said once: " << err;
}

// Loggers on several threads while the file thread runs: every line is whole, and each logger's
// lines keep their order.
TEST_F(LogFileThreadTest, LoggingFromSeveralThreadsWhileRunning) {
  CQMGELogFileThread fileThread(logPath_, 1, writer_.get());
  ASSERT_TRUE(fileThread.Start());
  EXPECT_FALSE(fileThread.Start()) << "a second start while running";
  constexpr int kThreads = 4;
  constexpr int kMessages = 200;
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([&, t] {
      for (int i = 0; i < kMessages; ++i) {
        writer_->LogFormat(LogLevel::Error, u"t%d m%d", t, i);
        if (i % 20 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& thread : loggers) thread.join();
  EXPECT_TRUE(fileThread.Stop());

  const std::vector<std::string> messages = Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "Logging is started");
  int last[kThreads] = {-1, -1, -1, -1};
  for (std::size_t i = 1; i < messages.size(); ++i) {
    int t = -1, m = -1;
    ASSERT_EQ(std::sscanf(messages[i].c_str(), "t%d m%d", &t, &m), 2) << messages[i];
    ASSERT_TRUE(t >= 0 && t < kThreads) << messages[i];
    EXPECT_GT(m, last[t]) << messages[i];
    last[t] = m;
  }
  EXPECT_GT(messages.size(), 1u);
}

#ifndef _WIN32  // Windows has no FIFO whose opening blocks until a reader comes
// A thread stuck in the file system (here: opening a FIFO nobody reads) is abandoned after the
// stop limit, and ends by itself once it is released.
TEST_F(LogFileThreadTest, BlockedThreadIsAbandonedAfterTheLimit) {
  const std::string fifo = prefix_ + "/stuck.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  writer_->Log(LogLevel::Error, u"never written");
  const std::u16string path(fifo.begin(), fifo.end());
  {
    CQMGELogFileThread thread(path, 1, writer_.get());
    ASSERT_TRUE(thread.Start());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(thread.Stop(50));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("abandoned"), std::string::npos);
  }
  // Release it: the open completes, the thread sees it was abandoned and closes the FIFO, which
  // the reader sees as end of file.
  const int reader = ::open(fifo.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  std::string received;
  char buffer[256];
  for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) received.append(buffer, n);
  ::close(reader);
  EXPECT_EQ(received, "Logging is started\r\n");
  LogRecord record;
  EXPECT_EQ(writer_->PopMessage(&record), 1) << "the abandoned thread left the writer alone";
}

#endif

}  // namespace
