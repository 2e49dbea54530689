// Test doubles for the programme guide: settings with chosen EPG values, and a handler that
// records what the EPG processor reports.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/lib_settings.h"
#include "common/log_drain_test_support.h"
#include "common/log_writer.h"
#include "plugin/core/source_control_base.h"

namespace qm::epg_test {

class FakeEPGSettings : public CQMGELibSettings {
 public:
  uint32_t noDataTimeout = 15000;
  uint32_t parsingTimeout = 300000;
  std::u16string listingsDir;
  std::u16string frequencyMapFile;

  uint32_t GetChChangeTimeout() override { return 1000; }
  uint32_t GetWaitForSignalTimeout() override { return 1000; }
  int32_t GetFrequencyMapFile(std::u16string& path) override {
    path = frequencyMapFile;
    return frequencyMapFile.empty() ? 0 : 1;
  }
  uint32_t GetEPGNoDataTimeout() override { return noDataTimeout; }
  uint32_t GetEPGParsingTimeout() override { return parsingTimeout; }
  int32_t GetEPGListingsDir(std::u16string& dir) override {
    dir = listingsDir;
    return listingsDir.empty() ? 0 : 1;
  }
};

using log_test::CountLines;
using log_test::DrainLog;

}  // namespace qm::epg_test
