// Threads over std::thread; priorities through thread_priority.h.
#include "platform/sync/thread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/sync/thread_priority.h"

namespace qm::platform {

// Shared between the Thread object and the running thread: the running thread holds its own
// reference, so an abandoned thread outlives its Thread object safely.
struct Thread::State {
  std::mutex mutex;
  std::condition_variable finished;
  std::thread thread;
  NativeThreadId tid = 0;  // set by the thread before its function runs
  ThreadPriority priority = ThreadPriority::kNormal;
  bool done = false;
  std::shared_ptr<void> keepAlive;  // released when the function returns
};

Thread::Thread() = default;

// A thread still running is let go, as Abandon does; one that has ended is joined.
Thread::~Thread() { Abandon(nullptr); }

bool Thread::Start(std::function<void()> body, ThreadPriority priority) {
  if (!body) return false;
  if (state_) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->thread.joinable()) return false;
  }
  auto state = std::make_shared<State>();
  state->priority = priority;
  std::unique_lock<std::mutex> lock(state->mutex);
  try {
    state->thread = std::thread([state, fn = std::move(body)]() mutable {
      {
        std::lock_guard<std::mutex> guard(state->mutex);
        state->tid = CurrentNativeThreadId();
        if (state->priority != ThreadPriority::kNormal) ApplyPriority(state->tid, state->priority);
      }
      fn();
      fn = nullptr;  // the function's captures go before the thread counts as ended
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
  state_->keepAlive = std::move(keepAlive);
  state_->thread.detach();
}

bool Thread::IsRunning() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lock(state_->mutex);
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
