// A set-up mistake met while the system runs (a file that went away, a folder that cannot be
// written, a sink that breaks its contract) is never silent: it is said as one line on standard
// error ("quillmarsh: " and the text) and queued in the log at level 1 as
// "<severity>. <Class::Operation>. <text>". The text names what to fix.
// Threads: any. The standard error line is a single stdio call (stdio locks the stream), so lines
// of concurrent callers do not interleave; the log line goes through the process-wide writer (it
// never waits).
#pragma once

#include <cstdio>
#include <string>

#include "common/log_writer.h"
#include "platform/text/text.h"

enum class SetupSeverity { Error, Warning };

inline void QMReportSetupProblem(SetupSeverity severity, const char16_t* where,
                                 const std::u16string& text) {
  const std::string line = "quillmarsh: " + qm::platform::Utf16ToUtf8(text) + "\n";
  std::fputs(line.c_str(), stderr);
  if (severity == SetupSeverity::Error) {
    QMLog(LogLevel::Error, u"Error. %s. %s", where, text);
  } else {
    QMLog(LogLevel::Warning, u"Warning. %s. %s", where, text);
  }
}
