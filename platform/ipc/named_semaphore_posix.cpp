// Named count-1 semaphore: an exclusive flock on "<folder>/semaphore.<name>.lock" is the count;
// shared flocks on "<folder>/semaphore.<name>.holders" tell whether any handle is open.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ipc/flock_file.h"
#include "platform/ipc/named_object_paths.h"
#include "platform/ipc/named_semaphore.h"
#include "platform/process/last_error.h"

#if defined(__SANITIZE_THREAD__)
#define QM_NAMED_SEMAPHORE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QM_NAMED_SEMAPHORE_TSAN 1
#endif
#endif
#ifdef QM_NAMED_SEMAPHORE_TSAN
#include <map>
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace qm::platform {
namespace {

// ThreadSanitizer cannot see that a flock orders two handles of one process; these tell it, per
// name, so code that two handles guard is not reported as racing. No-ops in other builds.
#ifdef QM_NAMED_SEMAPHORE_TSAN
void* SyncTag(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, char>* tags = new std::map<std::string, char>();
  std::lock_guard<std::mutex> lock(mutex);
  return &(*tags)[name];
}
void AnnotateAcquired(void* tag) { __tsan_acquire(tag); }
void AnnotateReleasing(void* tag) { __tsan_release(tag); }
#else
void* SyncTag(const std::string&) { return nullptr; }
void AnnotateAcquired(void*) {}
void AnnotateReleasing(void*) {}
#endif

}  // namespace

struct NamedSemaphore::Impl {
  enum class Count { kFree, kTaking, kHeld };

  FlockFile holders;
  FlockFile count;
  std::mutex mutex;  // guards state between threads sharing this handle
  std::condition_variable freed;
  Count state = Count::kFree;
  void* syncTag = nullptr;  // for ThreadSanitizer builds
};

namespace {

// Bounds of the polling interval while a timed wait finds the count taken by another handle.
constexpr auto kMinPoll = std::chrono::milliseconds(1);
constexpr auto kMaxPoll = std::chrono::milliseconds(10);

std::unique_ptr<NamedSemaphore::Impl> OpenImpl(std::u16string_view name, bool create,
                                               std::int32_t initialCount, bool* created) {
  const std::string base = NamedObjectBaseName(name);
  if (base.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string dir = NamedObjectRuntimeDirectory();
  if (dir.empty()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const std::string stem = dir + "/semaphore." + base;
  FlockFile guard;
  if (!guard.Open(stem + ".guard") || !guard.LockExclusive()) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  auto impl = std::make_unique<NamedSemaphore::Impl>();
  impl->syncTag = SyncTag(stem);
  if (!impl->holders.Open(stem + ".holders") || !impl->count.Open(stem + ".lock")) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  // Alone (an exclusive lock succeeds): no handle is open anywhere, the object does not exist.
  *created = impl->holders.TryLockExclusive();
  if (*created && !create) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (!impl->holders.TryLockShared()) {  // under the guard nobody holds it exclusively
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  if (*created && initialCount == 0) {
    if (!impl->count.TryLockExclusive()) {
      SetLastErrorFromErrno(errno);
      return nullptr;
    }
    impl->state = NamedSemaphore::Impl::Count::kHeld;
    AnnotateAcquired(impl->syncTag);
  }
  SetLastError(create && !*created ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return impl;
}

}  // namespace

NamedSemaphore::NamedSemaphore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NamedSemaphore::~NamedSemaphore() {
  if (impl_->state == Impl::Count::kHeld) {
    AnnotateReleasing(impl_->syncTag);
    impl_->count.Unlock();
  }
}

std::unique_ptr<NamedSemaphore> NamedSemaphore::Create(std::u16string_view name,
                                                       std::int32_t initialCount,
                                                       std::int32_t maximumCount) {
  if (maximumCount != 1 || initialCount < 0 || initialCount > 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool created = false;
  auto impl = OpenImpl(name, true, initialCount, &created);
  if (!impl) return nullptr;
  const std::uint32_t status = GetLastError();
  std::unique_ptr<NamedSemaphore> semaphore(new NamedSemaphore(std::move(impl)));
  SetLastError(status);
  return semaphore;
}

std::unique_ptr<NamedSemaphore> NamedSemaphore::Open(std::u16string_view name) {
  bool created = false;
  auto impl = OpenImpl(name, false, 1, &created);
  if (!impl) return nullptr;
  return std::unique_ptr<NamedSemaphore>(new NamedSemaphore(std::move(impl)));
}

WaitResult NamedSemaphore::Wait(std::uint32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const bool infinite = timeoutMs == kInfinite;
  const auto deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeoutMs);
  Impl& impl = *impl_;
  {
    // First among the threads of this process that share the handle.
    std::unique_lock<std::mutex> lock(impl.mutex);
    auto free = [&] { return impl.state == Impl::Count::kFree; };
    if (infinite) {
      impl.freed.wait(lock, free);
    } else if (!impl.freed.wait_until(lock, deadline, free)) {
      return WaitResult::kTimeout;
    }
    impl.state = Impl::Count::kTaking;
  }
  // Then among the handles of every process.
  bool taken = false;
  bool failed = false;
  if (infinite) {
    taken = impl.count.LockExclusive();
    failed = !taken;
  } else {
    auto pause = kMinPoll;
    for (;;) {
      if (impl.count.TryLockExclusive()) {
        taken = true;
        break;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) {
        failed = true;
        break;
      }
      const auto now = Clock::now();
      if (now >= deadline) break;
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
      pause = std::min<std::chrono::milliseconds>(pause * 2, kMaxPoll);
    }
  }
  const int error = errno;
  {
    std::lock_guard<std::mutex> lock(impl.mutex);
    impl.state = taken ? Impl::Count::kHeld : Impl::Count::kFree;
  }
  if (taken) {
    AnnotateAcquired(impl.syncTag);
    return WaitResult::kSignalled;
  }
  impl.freed.notify_one();
  if (failed) {
    SetLastErrorFromErrno(error);
    return WaitResult::kFailed;
  }
  return WaitResult::kTimeout;
}

bool NamedSemaphore::Release() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->state != Impl::Count::kHeld) {
      SetLastError(ERROR_TOO_MANY_POSTS);
      return false;
    }
    AnnotateReleasing(impl_->syncTag);
    impl_->count.Unlock();
    impl_->state = Impl::Count::kFree;
  }
  impl_->freed.notify_one();
  return true;
}

}  // namespace qm::platform
