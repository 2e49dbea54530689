// Message windows: a process-wide registry of FIFO queues keyed by 32-bit handles.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/ipc/message_window.h"

namespace qm::platform {
namespace {

struct Window {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<WindowMessage> queue;
  bool destroyed = false;
};

// Handles start high and step by 4, so they look like Windows handles and never collide with
// small integers that a caller might pass by mistake.
constexpr WindowHandle kFirstHandle = 0x00010004;
constexpr WindowHandle kHandleStep = 4;

class Registry {
 public:
  WindowHandle Create() {
    std::lock_guard<std::mutex> lock(mutex_);
    WindowHandle handle;
    do {
      handle = next_;
      next_ += kHandleStep;
      if (next_ < kFirstHandle) next_ = kFirstHandle;  // wrapped
    } while (windows_.count(handle) != 0);
    windows_.emplace(handle, std::make_shared<Window>());
    return handle;
  }

  std::shared_ptr<Window> Find(WindowHandle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = windows_.find(handle);
    return it == windows_.end() ? nullptr : it->second;
  }

  std::shared_ptr<Window> Remove(WindowHandle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = windows_.find(handle);
    if (it == windows_.end()) return nullptr;
    auto window = std::move(it->second);
    windows_.erase(it);
    return window;
  }

 private:
  std::mutex mutex_;
  std::map<WindowHandle, std::shared_ptr<Window>> windows_;
  WindowHandle next_ = kFirstHandle;
};

// Never destroyed: messages may be posted from threads that outlive static destruction.
Registry& Windows() {
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace

WindowHandle CreateMessageWindow() { return Windows().Create(); }

bool PostMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                 std::intptr_t lParam) {
  std::shared_ptr<Window> target = Windows().Find(window);
  if (!target) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(target->mutex);
    if (target->destroyed) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
    if (target->queue.size() >= kMaxPostedMessages) {
      SetLastError(ERROR_NOT_ENOUGH_QUOTA);
      return false;
    }
    target->queue.push_back(WindowMessage{window, message, wParam, lParam});
  }
  target->arrived.notify_one();
  return true;
}

GetMessageResult GetMessage(WindowHandle window, WindowMessage* message, std::uint32_t timeoutMs) {
  std::shared_ptr<Window> source = Windows().Find(window);
  if (!source) return GetMessageResult::kInvalidWindow;
  std::unique_lock<std::mutex> lock(source->mutex);
  auto ready = [&] { return source->destroyed || !source->queue.empty(); };
  if (timeoutMs == kInfinite) {
    source->arrived.wait(lock, ready);
  } else if (!source->arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
    return GetMessageResult::kTimeout;
  }
  if (source->destroyed) return GetMessageResult::kInvalidWindow;
  if (message != nullptr) *message = source->queue.front();
  source->queue.pop_front();
  return GetMessageResult::kMessage;
}

std::size_t PendingMessageCount(WindowHandle window) {
  std::shared_ptr<Window> source = Windows().Find(window);
  if (!source) return 0;
  std::lock_guard<std::mutex> lock(source->mutex);
  return source->queue.size();
}

bool DestroyMessageWindow(WindowHandle window) {
  std::shared_ptr<Window> target = Windows().Remove(window);
  if (!target) return false;
  {
    std::lock_guard<std::mutex> lock(target->mutex);
    target->destroyed = true;
    target->queue.clear();
  }
  target->arrived.notify_all();
  return true;
}

}  // namespace qm::platform
