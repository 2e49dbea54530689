// Message windows as real message-only windows (message_window.h). Each window has a thread of
// its own that creates it (CreateWindowExW with HWND_MESSAGE) and runs its message loop; the loop
// moves the window's posted messages into a queue from which GetMessage serves any thread. Other
// modules and processes post to the same window with PostMessageW, and PostMessage reaches any
// window (the host's too), not only ours.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/win32.h"
// The layer's names after <windows.h> (win32.h).
#include "platform/ipc/message_window.h"

namespace qm::platform {
namespace {

constexpr wchar_t kClassName[] = L"QuillmarshMessageWindow";

struct Window {
  HWND hwnd = nullptr;
  DWORD threadId = 0;
  std::future<void> ended;  // ready when the loop has destroyed the window and returned
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<WindowMessage> queue;
  // Posted through PostMessage and not yet moved into the queue by the loop, so the bound and
  // the pending count hold at once after a post, not when the loop has caught up.
  std::size_t inFlight = 0;
  bool destroyed = false;
};

// User handles are 32-bit values on 64-bit Windows too; they widen with sign extension.
WindowHandle ToHandle(HWND hwnd) {
  return static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(hwnd));
}
HWND ToHwnd(WindowHandle handle) {
  return reinterpret_cast<HWND>(static_cast<std::intptr_t>(static_cast<std::int32_t>(handle)));
}

HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  ::GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<const wchar_t*>(&ThisModule), &module);
  return module;
}

bool RegisterWindowClass() {
  static const bool registered = [] {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = ::DefWindowProcW;
    windowClass.hInstance = ThisModule();
    windowClass.lpszClassName = kClassName;
    return ::RegisterClassExW(&windowClass) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return registered;
}

class Registry {
 public:
  void Add(const std::shared_ptr<Window>& window) {
    std::lock_guard<std::mutex> lock(mutex_);
    windows_[ToHandle(window->hwnd)] = window;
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
};

// Never destroyed: messages may be posted from threads that outlive static destruction.
Registry& Windows() {
  static Registry* registry = new Registry();
  return *registry;
}

// The window's thread: creates the window, reports it, moves its posted messages into the queue
// until DestroyMessageWindow sends WM_QUIT, then destroys the window.
void RunWindow(const std::shared_ptr<Window>& window, std::promise<HWND>* created,
               std::promise<void> ended) {
  const HWND hwnd = ::CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      ThisModule(), nullptr);
  window->threadId = ::GetCurrentThreadId();
  created->set_value(hwnd);  // `created` is gone after this
  if (hwnd == nullptr) {
    ended.set_value();
    return;
  }
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.hwnd != hwnd) {
      ::DispatchMessageW(&msg);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(window->mutex);
      if (window->inFlight > 0) {
        --window->inFlight;
      } else if (window->queue.size() >= kMaxPostedMessages) {
        continue;  // posted from elsewhere beyond the bound: refused, as a full queue would
      }
      if (window->destroyed) continue;
      window->queue.push_back(WindowMessage{ToHandle(hwnd), msg.message,
                                            static_cast<std::uintptr_t>(msg.wParam),
                                            static_cast<std::intptr_t>(msg.lParam)});
    }
    window->arrived.notify_one();
  }
  ::DestroyWindow(hwnd);
  ended.set_value();
}

}  // namespace

WindowHandle CreateMessageWindow() {
  if (!RegisterWindowClass()) return 0;
  auto window = std::make_shared<Window>();
  std::promise<HWND> created;
  std::promise<void> ended;
  window->ended = ended.get_future();
  std::thread thread(RunWindow, window, &created, std::move(ended));
  thread.detach();  // DestroyMessageWindow waits for `ended` instead
  window->hwnd = created.get_future().get();
  if (window->hwnd == nullptr) return 0;
  Windows().Add(window);
  return ToHandle(window->hwnd);
}

bool PostMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                 std::intptr_t lParam) {
  if (window == 0) {  // PostMessageW would post to the calling thread instead
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  std::shared_ptr<Window> target = Windows().Find(window);
  if (target) {
    std::lock_guard<std::mutex> lock(target->mutex);
    if (target->destroyed) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
    if (target->queue.size() + target->inFlight >= kMaxPostedMessages) {
      SetLastError(ERROR_NOT_ENOUGH_QUOTA);
      return false;
    }
    ++target->inFlight;
  }
  if (::PostMessageW(ToHwnd(window), message, static_cast<WPARAM>(wParam),
                     static_cast<LPARAM>(lParam))) {
    return true;
  }
  const DWORD error = ::GetLastError();
  if (target) {
    std::lock_guard<std::mutex> lock(target->mutex);
    if (target->inFlight > 0) --target->inFlight;
  }
  SetLastError(error);
  return false;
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
  return source->queue.size() + source->inFlight;
}

bool DestroyMessageWindow(WindowHandle window) {
  std::shared_ptr<Window> target = Windows().Remove(window);
  if (!target) return false;
  {
    std::lock_guard<std::mutex> lock(target->mutex);
    target->destroyed = true;
    target->queue.clear();
    target->inFlight = 0;
  }
  target->arrived.notify_all();
  // The loop ends and destroys the window on its own thread (a window dies on its thread).
  if (::PostThreadMessageW(target->threadId, WM_QUIT, 0, 0)) target->ended.wait();
  return true;
}

}  // namespace qm::platform
