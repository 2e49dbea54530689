// Threads over std::thread with per-thread nice values as priorities.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/sync/thread.h"

namespace qm::platform {
namespace {

int NiceOffset(ThreadPriority priority) {
  switch (priority) {
    case ThreadPriority::kBelowNormal:
      return 1;
    case ThreadPriority::kNormal:
      return 0;
    case ThreadPriority::kAboveNormal:
      return -1;
    case ThreadPriority::kTimeCritical:
      return -10;
  }
  return 0;
}

// Best effort: raising a priority without privilege fails and is ignored.
void ApplyPriority(pid_t tid, ThreadPriority priority) {
  // -1 is also a valid nice value, so only errno, cleared beforehand, tells a failure from a real
  // result.
  errno = 0;
  // The base is read by process id, not from the thread's current value, so repeated changes do
  // not add up: with base 0, AboveNormal followed by BelowNormal gives 1, not 0.
  const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  if (base == -1 && errno != 0) return;
  int value = base + NiceOffset(priority);
  // Keeps the sum in the nice range: base 19 with BelowNormal gives 20 and is cut to 19, base -15
  // with TimeCritical gives -25 and is cut to -20.
  if (value > 19) value = 19;
  if (value < -20) value = -20;
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), value);
}

}  // namespace

// Shared between the Thread object and the running thread: the running thread holds its own
// reference, so an abandoned thread outlives its Thread object safely.
struct Thread::State {
  std::mutex mutex;
  std::condition_variable finished;
  std::thread thread;
  pid_t tid = 0;  // set by the thread before its function runs
  ThreadPriority priority = ThreadPriority::kNormal;
  bool done = false;
  std::shared_ptr<void> keepAlive;  // released when the function returns
};

Thread::Thread() = default;

// Destroying a joinable std::thread ends the process, so the handle must be joined or detached
// before the state can go. Joining is brief here because the function has already returned.
Thread::~Thread() {
  if (!state_) return;
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (!state_->thread.joinable()) return;
  if (state_->done) {
    lock.unlock();
    state_->thread.join();
  } else {
    state_->thread.detach();
  }
}

bool Thread::Start(std::function<void()> body, ThreadPriority priority) {
  if (!body) return false;
  // A thread that has finished but was not joined still counts as held; WaitFor or Abandon must
  // clear it first.
  if (state_) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->thread.joinable()) return false;
  }
  // Each start gets a fresh State, so a thread abandoned earlier can only mark its own as done.
  auto state = std::make_shared<State>();
  state->priority = priority;
  // Held until the handle is stored: the new thread blocks on this mutex before running the body.
  // If creation throws, state_ is left as it was.
  std::unique_lock<std::mutex> lock(state->mutex);
  try {
    state->thread = std::thread([state, fn = std::move(body)]() mutable {
      {
        std::lock_guard<std::mutex> guard(state->mutex);
        state->tid = static_cast<pid_t>(syscall(SYS_gettid));
        if (state->priority != ThreadPriority::kNormal) ApplyPriority(state->tid, state->priority);
      }
      fn();
      fn = nullptr;  // the function's captures go before the thread counts as ended
      // Declared outside the locked block, so the last reference is dropped after the mutex is
      // released and waiters are notified; its destructor may run arbitrary code.
      std::shared_ptr<void> keepAlive;
      {
        std::lock_guard<std::mutex> guard(state->mutex);
        state->done = true;
        keepAlive = std::move(state->keepAlive);
      }
      state->finished.notify_all();
    });
  } catch (const std::system_error&) {
    return false;
  }
  lock.unlock();
  state_ = std::move(state);
  return true;
}

bool Thread::SetPriority(ThreadPriority priority) {
  if (!state_) return false;
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->thread.joinable() || state_->done) return false;
  state_->priority = priority;
  // With tid still 0 the thread has not reached its start-up step, which will pick up the stored
  // priority under the same mutex.
  if (state_->tid != 0) ApplyPriority(state_->tid, priority);
  return true;
}

bool Thread::WaitFor(std::uint32_t timeoutMs) {
  if (!state_) return true;
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (!state_->thread.joinable()) return true;
  auto isDone = [this] { return state_->done; };
  if (timeoutMs == kInfinite) {
    state_->finished.wait(lock, isDone);
  } else if (!state_->finished.wait_for(lock, std::chrono::milliseconds(timeoutMs), isDone)) {
    // The handle stays joinable after a time-out, so the owner can wait again or abandon the
    // thread.
    return false;
  }
  lock.unlock();
  state_->thread.join();
  return true;
}

void Thread::Abandon(std::shared_ptr<void> keepAlive) {
  if (!state_) return;
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (!state_->thread.joinable()) return;
  if (state_->done) {
    lock.unlock();
    state_->thread.join();
    return;
  }
  // Stored under the lock and before detaching, so the thread finds it when it takes the same lock
  // to finish. On the early returns above, the argument is simply released.
  state_->keepAlive = std::move(keepAlive);
  state_->thread.detach();
}

bool Thread::IsRunning() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Detaching makes the handle non-joinable, so an abandoned thread reports false even while its
  // function runs.
  return state_->thread.joinable() && !state_->done;
}

void Sleep(std::uint32_t ms) {
  if (ms == 0) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

}  // namespace qm::platform
