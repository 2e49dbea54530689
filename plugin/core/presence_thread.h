// The presence thread: publishes the host process in the shared presence block while the plug-in
// is started and, every 50 ms, answers an exit flag set by the source control library by asking
// the host to close (CloseSourceProgram on the source).
// Ownership: the tuner handler creates the record (StartPresenceThread) and deletes it
// (StopPresenceThread, which waits for the thread without limit). The source is not owned.
// Threads: the stop flag is written by the owner and read by the thread without a lock; the block
// is only touched under the named semaphore.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/sync/thread.h"

class CQMTSSourceControlBase;

struct PresenceThreadRecord {
  CQMTSSourceControlBase* source = nullptr;
  qm::platform::Thread thread;
  std::atomic<int32_t> stop{0};
};

inline constexpr uint32_t kPresencePollMs = 50;

// The thread function; returns 1 in all cases.
int32_t PresenceThreadFunc(PresenceThreadRecord* record);

// Creates the record and starts the thread (below normal priority); null if it cannot start.
std::unique_ptr<PresenceThreadRecord> StartPresenceThread(CQMTSSourceControlBase* source);
// Sets the stop flag, waits for the thread and deletes the record.
void StopPresenceThread(std::unique_ptr<PresenceThreadRecord> record);
