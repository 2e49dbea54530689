// CQMTUEPGCallbackHandler: the listener of one channel of the programme-guide scan. It writes
// each finished XMLTV listing to "<EPGListingsDir>/<frequency>.xml", remembers the frequencies it
// has handled (the first listing of a frequency wins), and folds the EPG processor's reports and
// its own parsing timer into one completion code that tells the scan when to move on.
//
// Files: the listing is stored as UTF-8 (its declaration says so). The whole folder path is
// created when missing. A file is replaced atomically (file_replace.h): written to a temporary
// file in the same folder, flushed to disk, then renamed over the old one, so a reader never
// sees half a listing, not even after a power cut. Temporaries that a crashed writer left in
// the folder are removed when a handler starts. An empty listings folder setting writes
// nothing; a file that cannot be written (a full or read-only folder) is said on standard error
// and in the log, and the listing already there stays as it was. Either way the frequency
// counts as handled.
//
// Threads: NoEPGData, OnEPGScheduleData and EPGParsingCompleted run on the EPG processor's parser
// thread; EPGParsingTimeoutFunc on the timer service's thread; construction, GetCompletionCode,
// GetWrittenFrequencies (only once the processor has stopped) and destruction on the scan
// thread. The lock guards the writes of the completion code and the handled frequencies (never
// held across a file write); reading the code needs no lock. The destructor kills the parsing
// timer, waiting for a callback in flight (the callback takes only this object's lock, which
// the destructor never holds).
// Lifetime: the scan owns the handler through a std::shared_ptr, which the EPG processor's
// workers share; a worker abandoned inside OnEPGScheduleData keeps it alive until it has left.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sync/sync.h"
#include "plugin/core/source_control_base.h"

class CQMGELibSettings;

class CQMTUEPGCallbackHandler : public CQMTSSourceEPGHandlerBase {
 public:
  // Completion codes.
  static constexpr int32_t kRunning = 0;
  static constexpr int32_t kNoData = 1;
  static constexpr int32_t kCompleted = 2;
  static constexpr int32_t kTimedOut = 3;
  static constexpr uint32_t kTimerResolutionMs = 10;

  // settings: not owned; must outlive the handler. Starts the parsing timer (EPGParsingTimeout).
  explicit CQMTUEPGCallbackHandler(CQMGELibSettings* settings);
  ~CQMTUEPGCallbackHandler() override;
  CQMTUEPGCallbackHandler(const CQMTUEPGCallbackHandler&) = delete;
  CQMTUEPGCallbackHandler& operator=(const CQMTUEPGCallbackHandler&) = delete;

  // Each returns 1.
  int32_t NoEPGData() override;
  // listing: NUL-terminated XMLTV text, valid for the call only (length is not needed).
  int32_t OnEPGScheduleData(int32_t frequency, const char16_t* listing, int32_t length) override;
  int32_t EPGParsingCompleted() override;

  // The parsing timer's callback; user is the handler.
  static void EPGParsingTimeoutFunc(uint32_t timerId, uintptr_t user);

  // 0 while running; 1 no data, 2 completed, 3 timed out (a later report overwrites).
  int32_t GetCompletionCode() const { return completionCode_.load(); }
  // The frequencies handled so far, in arrival order, without duplicates.
  std::vector<int32_t> GetWrittenFrequencies() const;
  // The timer id, 0 once it has fired (tests).
  uint32_t GetParsingTimer() const { return parsingTimer_.load(); }

  // The path of the listing file of a frequency in a listings folder (Windows style).
  static std::u16string ListingPath(const std::u16string& dir, int32_t frequency);
  // Writes text as UTF-8 to path (a Windows-style path), creating the folder path and replacing
  // an existing file atomically. false when it could not be written (nothing is left behind).
  static bool WriteListingFile(const std::u16string& path, const char16_t* text);

 private:
  void SetCompletionCode(int32_t code);

  mutable qm::platform::CriticalSection lock_;
  std::atomic<int32_t> completionCode_{kRunning};
  std::vector<int32_t> writtenFrequencies_;
  CQMGELibSettings* settings_;
  std::atomic<uint32_t> parsingTimer_{0};
};
