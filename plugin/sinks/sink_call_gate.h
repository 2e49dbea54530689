// CQMSRVSinkCallGate: lets calls into sinks through only while open, and lets the closer wait
// for the calls already let through. Used for stream deliveries (all sinks at once) and for each
// sink's channel-change notifications, so that no such call runs once a sink's Stop has begun.
//
// Threads: Enter/Leave from any number of calling threads; Open and Close from the owner's
// thread. A call counts itself in before it looks at the gate and Close shuts the gate before it
// looks at the count: either the call sees the gate shut and leaves, or Close sees it counted and
// waits for it. Close must not be called from inside a call it would wait for.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class CQMSRVSinkCallGate {
 public:
  void Open() { open_.store(true); }

  // true: the caller may make its call and must Leave afterwards; false: the gate is shut.
  bool Enter() {
    inProgress_.fetch_add(1);
    if (open_.load()) return true;
    Leave();
    return false;
  }

  void Leave() {
    if (inProgress_.fetch_sub(1) == 1 && !open_.load()) {
      std::lock_guard<std::mutex> lock(idleMutex_);
      idle_.notify_all();
    }
  }

  // Shuts the gate and waits until every admitted call has left.
  void Close() {
    open_.store(false);
    std::unique_lock<std::mutex> lock(idleMutex_);
    idle_.wait(lock, [this] { return inProgress_.load() == 0; });
  }

 private:
  std::atomic<bool> open_{false};
  std::atomic<int32_t> inProgress_{0};
  std::mutex idleMutex_;
  std::condition_variable idle_;
};
