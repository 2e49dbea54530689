#include "common/log_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/text.h"

namespace {

std::string Text(const LogRecord& record) { return qm::platform::Utf16ToUtf8(record.text); }

std::vector<std::string> PopAll(CQMGELogWriter& writer) {
  std::vector<std::string> texts;
  LogRecord record;
  while (writer.PopMessage(&record)) texts.push_back(Text(record));
  return texts;
}

TEST(LogWriter, ElevenPendingMessagesKeepTheLastTenInOrder) {
  auto writer = std::make_unique<CQMGELogWriter>();
  for (int i = 1; i <= 11; ++i) writer->LogFormat(LogLevel::Error, u"Info. message %d", i);
  std::vector<std::string> expected;
  for (int i = 2; i <= 11; ++i) expected.push_back("Info. message " + std::to_string(i));
  EXPECT_EQ(PopAll(*writer), expected);

  // The pool refills: after draining, ten more fit without loss, and the order wraps correctly.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 7; ++i) writer->LogFormat(LogLevel::Info, u"r%d m%d", round, i);
    LogRecord record;
    ASSERT_TRUE(writer->PopMessage(&record));
    EXPECT_EQ(Text(record), "r" + std::to_string(round) + " m0");
    EXPECT_EQ(record.level, 2);
    EXPECT_EQ(PopAll(*writer).size(), 6u);
  }
  LogRecord record;
  EXPECT_EQ(writer->PopMessage(&record), 0);
  EXPECT_EQ(writer->PopMessage(nullptr), 0);
}

TEST(LogWriter, TextsAreCutTo1023Characters) {
  auto writer = std::make_unique<CQMGELogWriter>();
  const std::u16string longText(2000, u'x');
  writer->Log(LogLevel::Always, longText.c_str());
  writer->LogFormat(LogLevel::Error, u"%s", longText);
  writer->Log(LogLevel::Error, nullptr);
  writer->LogFormat(LogLevel::Error, nullptr);
  for (int i = 0; i < 2; ++i) {
    LogRecord record;
    ASSERT_TRUE(writer->PopMessage(&record));
    EXPECT_EQ(std::u16string(record.text), std::u16string(1023, u'x'));
    EXPECT_EQ(record.text[1023], u'\0');
  }
  for (int i = 0; i < 2; ++i) {
    LogRecord record;
    ASSERT_TRUE(writer->PopMessage(&record));
    EXPECT_EQ(record.text[0], u'\0');
  }
}

TEST(LogWriter, InterfaceTableIsFirstAndTakesTheInterfacePointer) {
  auto writer = std::make_unique<CQMGELogWriter>();
  IQMSRVLogging* logging = writer.get();
  EXPECT_EQ(static_cast<void*>(logging), static_cast<void*>(writer.get()));
  EXPECT_EQ(logging->lpVtbl->Log(logging, 3, u"Warning. Sink::Run. from a sink"), 1);
  LogRecord record;
  ASSERT_TRUE(writer->PopMessage(&record));
  EXPECT_EQ(record.level, 3);
  EXPECT_EQ(Text(record), "Warning. Sink::Run. from a sink");
}

TEST(LogWriter, RecordsTheLocalTimeOfTheCall) {
  auto writer = std::make_unique<CQMGELogWriter>();
  const std::time_t before = std::time(nullptr);
  writer->Log(LogLevel::Error, u"now");
  const std::time_t after = std::time(nullptr);
  LogRecord record;
  ASSERT_TRUE(writer->PopMessage(&record));
  std::tm tm = record.time.ToTm();
  const std::time_t logged = std::mktime(&tm);
  EXPECT_GE(logged, before);
  EXPECT_LE(logged, after);
}

TEST(LogWriter, ProcessWideInstance) {
  CQMGELogWriter* writer = CQMGELogWriter::GetInstance();
  EXPECT_EQ(writer, CQMGELogWriter::GetInstance());
  writer->LogFormat(LogLevel::Info, u"Info. LogWriter::Test. %s %d", u"value", 7);
  LogRecord record;
  ASSERT_TRUE(writer->PopMessage(&record));
  EXPECT_EQ(Text(record), "Info. LogWriter::Test. value 7");
}

// Several loggers and one reader: each logger's messages come out in its own order, no record is
// torn, and the pool never holds more than ten.
TEST(LogWriter, ConcurrentLoggersAndReader) {
  auto writer = std::make_unique<CQMGELogWriter>();
  constexpr int kThreads = 4;
  constexpr int kMessages = 5000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([&, t] {
      for (int i = 0; i < kMessages; ++i) writer->LogFormat(LogLevel::Error, u"t%d m%d end", t, i);
      --running;
    });
  }
  int last[kThreads] = {-1, -1, -1, -1};
  int popped = 0;
  int failures = 0;
  LogRecord record;
  auto check = [&] {
    int t = -1, m = -1;
    char end[4] = {};
    if (std::sscanf(Text(record).c_str(), "t%d m%d %3s", &t, &m, end) != 3 || t < 0 ||
        t >= kThreads || std::string(end) != "end" || m <= last[t]) {
      ++failures;
      return;
    }
    last[t] = m;
    ++popped;
  };
  while (running.load() > 0) {
    if (writer->PopMessage(&record)) check();
  }
  for (auto& thread : loggers) thread.join();
  int pending = 0;
  while (writer->PopMessage(&record)) {
    check();
    ++pending;
  }
  EXPECT_EQ(failures, 0);
  EXPECT_LE(pending, CQMGELogWriter::kRecordCount);
  EXPECT_GT(popped, 0);
}

}  // namespace

TEST(LogWriter, HalfThePoolPendingSetsTheWakeEvent) {
  CQMGELogWriter writer;
  qm::platform::ManualResetEvent wake;
  writer.SetWakeEvent(&wake);
  for (int i = 1; i < CQMGELogWriter::kWakeThreshold; ++i) writer.Log(LogLevel::Error, u"quiet");
  EXPECT_FALSE(wake.IsSet());
  writer.Log(LogLevel::Error, u"half");
  EXPECT_TRUE(wake.IsSet());
  writer.SetWakeEvent(nullptr);
  wake.Reset();
  writer.Log(LogLevel::Error, u"after");
  EXPECT_FALSE(wake.IsSet());
}
