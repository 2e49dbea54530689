// Critical sections (EnterCriticalSection/TryEnterCriticalSection/LeaveCriticalSection) and
// unnamed Windows mutexes used only as in-process locks.
// Both are recursive on Windows, so CriticalSection is recursive: the owning thread may enter it
// again and must leave it as often. TryEnter never waits. Unlike a Windows mutex, a thread that
// ends while owning it does not make it "abandoned": leaving it is the owner's duty.
// CriticalSection also meets the standard Lockable requirements (lock/try_lock/unlock), so
// std::scoped_lock and std::unique_lock work on it.
#pragma once

#include <mutex>

namespace qm::platform {

class CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() { mutex_.lock(); }
  // true when the calling thread now owns the section (also when it already did).
  bool TryEnter() { return mutex_.try_lock(); }
  void Leave() { mutex_.unlock(); }

  void lock() { Enter(); }
  bool try_lock() { return TryEnter(); }
  void unlock() { Leave(); }

 private:
  std::recursive_mutex mutex_;
};

// Enters in the constructor, leaves in the destructor.
class CriticalSectionGuard {
 public:
  explicit CriticalSectionGuard(CriticalSection& section) : section_(section) { section_.Enter(); }
  ~CriticalSectionGuard() { section_.Leave(); }
  CriticalSectionGuard(const CriticalSectionGuard&) = delete;
  CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

 private:
  CriticalSection& section_;
};

// Tries once in the constructor; leaves in the destructor only when it entered. For code paths
// that must never wait (deliveries that drop their buffer when the lock is busy).
class CriticalSectionTryGuard {
 public:
  explicit CriticalSectionTryGuard(CriticalSection& section)
      : section_(section), owns_(section.TryEnter()) {}
  ~CriticalSectionTryGuard() {
    if (owns_) section_.Leave();
  }
  CriticalSectionTryGuard(const CriticalSectionTryGuard&) = delete;
  CriticalSectionTryGuard& operator=(const CriticalSectionTryGuard&) = delete;

  bool owns() const { return owns_; }
  explicit operator bool() const { return owns_; }

 private:
  CriticalSection& section_;
  bool owns_;
};

}  // namespace qm::platform
