// Prints the lines that the process-wide log writer keeps in memory, for a program that drives
// the source control in its own process (the library itself runs no log file thread).
// A thread drains the writer's queue whenever half of its ten records are pending (the writer's
// wake event) and at least every 100 ms, so a burst of lines during one long operation is not
// overwritten; Stop drains what is left and ends the thread. Each line is the message text
// followed by a line feed, written as UTF-8 to the given stream.
// Threads: Start and Stop from one thread; the printing thread is the only one that writes.
#pragma once

#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/sync/manual_reset_event.h"

class CQMGELogWriter;

class LogPrinter {
 public:
  static constexpr uint32_t kDrainIntervalMs = 100;

  LogPrinter(CQMGELogWriter* writer, std::FILE* out);
  ~LogPrinter();
  LogPrinter(const LogPrinter&) = delete;
  LogPrinter& operator=(const LogPrinter&) = delete;

  void Start();
  // Ends the thread after printing every pending line; safe to call twice.
  void Stop();

 private:
  void Drain();
  void Run();

  CQMGELogWriter* writer_;
  std::FILE* out_;
  qm::platform::ManualResetEvent wake_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};
