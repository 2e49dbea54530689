// Test helpers over the process-wide log writer: the pending messages and counts of one line.
// The writer keeps only its ten newest messages, so tests drain around the steps they look at.
#pragma once

#include <string>
#include <vector>

#include "common/log_writer.h"

namespace qm::log_test {

// Every message the log writer holds, oldest first; empties its queue.
inline std::vector<std::u16string> DrainLog() {
  std::vector<std::u16string> lines;
  LogRecord record;
  while (CQMGELogWriter::GetInstance()->PopMessage(&record) == 1) lines.emplace_back(record.text);
  return lines;
}

// How many of the lines equal the text exactly.
inline int CountLines(const std::vector<std::u16string>& lines, const std::u16string& text) {
  int n = 0;
  for (const auto& l : lines) n += l == text;
  return n;
}

}  // namespace qm::log_test
