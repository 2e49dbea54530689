// Threads (CreateThread, SetThreadPriority, WaitForSingleObject on a thread handle, Sleep).
//
// Priorities are best effort. On Windows they are SetThreadPriority's THREAD_PRIORITY_* values;
// on Linux per-thread nice values relative to the process: BelowNormal is nice +1, Normal the
// process's own value, AboveNormal -1 and TimeCritical -10; raising a priority needs privilege
// there and is silently ignored without it.
//
// TerminateThread does not exist here. A thread that overruns its stop limit is abandoned
// instead: Abandon detaches it and keeps `keepAlive` (whatever the thread still uses) alive
// until the thread's function returns; the Thread object may then be destroyed at once. The
// state shared with the running thread is reference-counted, so an abandoned thread never
// touches freed memory of the Thread object. Code of an unloaded library must not be running
// in an abandoned thread: abandoning is a last resort that the caller logs.
//
// Destroying a Thread whose function still runs detaches it (like closing a thread handle);
// owners stop and wait for their threads first. Start, WaitFor, SetPriority and Abandon are
// called by the owner's thread(s) only (not concurrently on one Thread); IsRunning from anywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/sync/timeout.h"

namespace qm::platform {

enum class ThreadPriority { kBelowNormal, kNormal, kAboveNormal, kTimeCritical };

class Thread {
 public:
  Thread();
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts `body` on a new thread at once, with the given priority applied before it runs.
  // false (and nothing runs) when the thread cannot be created or this object already holds a
  // thread that has not been waited for or abandoned.
  bool Start(std::function<void()> body, ThreadPriority priority = ThreadPriority::kNormal);

  // Changes the priority of the started thread; false when no thread runs.
  bool SetPriority(ThreadPriority priority);

  // Waits up to timeoutMs for the thread's function to return; true when it has (the thread is
  // then joined and this object can Start again), also when no thread was started.
  bool WaitFor(std::uint32_t timeoutMs = kInfinite);

  // Gives up on a running thread (see above). No effect when no thread runs.
  void Abandon(std::shared_ptr<void> keepAlive = nullptr);

  // true from Start until the function has returned; false once abandoned.
  bool IsRunning() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Suspends the calling thread for ms milliseconds (Sleep(0) yields).
void Sleep(std::uint32_t ms);

}  // namespace qm::platform
