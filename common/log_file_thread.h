// CQMGELogFileThread: the plug-in's log file thread and its context.
// Started at process attach, stopped at process detach. Every 100 ms it drains the log writer's
// queue, keeps the records whose level passes the configured level (configured level >= 1, and
// record level <= configured level or == 4), sends each text with a line feed to the debugger
// output and appends it to the log file as "<local date and time>   <text>" CR LF, committing the
// file after each line.
//
// The file is 8-bit text written as UTF-8: the UTF-16 texts are converted to UTF-8 (not to a
// locale's code page), so every character survives and the file reads the same in any locale.
// The date and time are the C library's "%c" rendering in the current locale. The path is a
// Windows-style path mapped through qm::platform::ToNativePath ("c:\quillplugin.log" lands in
// $QUILLMARSH_PREFIX/drive_c/, whose folder is created); if the file cannot be opened, that is
// said once on standard error (path and reason) and queued as an error message, and the lines
// still go to the debugger output. A file removed while the thread writes it (its folder
// deleted) is noticed within a cycle: said once the same way, and opened anew (a "Logging is
// started" line first) as soon as its folder exists again; meanwhile lines go only to the
// debugger output.
//
// Threads: Start and Stop are called by the owner's thread only (the library entry point).
// The thread's state (path, level, writer, stop flag) is shared with the thread, so when Stop
// gives up waiting it abandons the thread (no forced termination exists here), the state stays
// alive until the thread ends, and the abandoned thread stops touching the writer.
// Ownership: the writer is not owned and must outlive the thread (the process-wide writer does).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/log_writer.h"
#include "platform/sync/thread.h"

class CQMGELogFileThread {
 public:
  static constexpr uint32_t kCycleMs = 100;
  static constexpr uint32_t kDefaultStopTimeoutMs = 2000;

  CQMGELogFileThread(std::u16string logFilePath, int32_t logLevel, CQMGELogWriter* writer);
  // Stops the thread (Stop with the default limit) if it still runs.
  ~CQMGELogFileThread();
  CQMGELogFileThread(const CQMGELogFileThread&) = delete;
  CQMGELogFileThread& operator=(const CQMGELogFileThread&) = delete;

  // Clears the stop flag and starts the thread at below-normal priority; false when it cannot
  // be started (or already runs).
  bool Start();

  // Sets the stop flag and waits up to timeoutMs for the thread to end. true when it ended (or
  // never ran); false when it was abandoned (reported on standard error). With mayAbandon false
  // (the thread's code is about to be unmapped) it says so on standard error at the limit and
  // goes on waiting until the thread has ended.
  bool Stop(uint32_t timeoutMs = kDefaultStopTimeoutMs, bool mayAbandon = true);

  // One file line for a record: the time rendered with "%c" and three spaces, the text in
  // UTF-8, CR LF.
  static std::string FormatFileLine(const LogRecord& record);
  // Whether a record of recordLevel is written at the configured level.
  static bool Passes(int32_t configuredLevel, int32_t recordLevel);

 private:
  struct Context;
  static void Run(Context& context);
  static void ReportUnopenedFile(Context& context, const std::string& nativePath,
                                 const std::string& reason);
  static void ReportRemovedFile(Context& context, const std::string& nativePath);

  std::shared_ptr<Context> context_;
  qm::platform::Thread thread_;
};
