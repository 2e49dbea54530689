// Posted window messages: a per-process registry of message-only windows (CreateWindow of a
// message window, PostMessageW, GetMessageW, DestroyWindow).
//
// The registry lives in libqmplatform, so the host, the plug-in and the sinks of one process see
// the same windows. A handle fits in 32 bits, is nonzero and is not reused while the process
// runs (until the counter wraps). PostMessage never waits: it queues the message (FIFO) and
// returns; it fails with ERROR_INVALID_WINDOW_HANDLE for an unknown or destroyed window and with
// ERROR_NOT_ENOUGH_QUOTA when 10,000 messages are already queued (the Windows limit).
// GetMessage is for the owner's loop; any thread may call it, messages go to one caller each.
// DestroyMessageWindow drops the queued messages and wakes the waiting GetMessage callers.
// There is no message dispatch, window procedure or sent (synchronous) message.
// Windows realisation: each window is a real message-only window (HWND_MESSAGE) created by a
// thread of its own that runs its message loop and moves its messages to the queue that
// GetMessage serves; the handle is the HWND. PostMessage is PostMessageW, so it reaches any
// window, the host's too. Windows refuses to post system messages that carry pointers (below
// WM_USER, such as WM_CREATE); the system posts only messages of its own range.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/process/last_error.h"
#include "platform/sync/timeout.h"

namespace qm::platform {

using WindowHandle = std::uint32_t;

inline constexpr std::size_t kMaxPostedMessages = 10000;

struct WindowMessage {
  WindowHandle window = 0;
  std::uint32_t message = 0;
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
};

enum class GetMessageResult { kMessage, kTimeout, kInvalidWindow };

// 0 never comes back; the window lives until DestroyMessageWindow.
WindowHandle CreateMessageWindow();

bool PostMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                 std::intptr_t lParam);

// Waits up to timeoutMs for the oldest queued message. kInvalidWindow when the window does not
// exist or is destroyed while waiting.
GetMessageResult GetMessage(WindowHandle window, WindowMessage* message,
                            std::uint32_t timeoutMs = kInfinite);

// Number of queued messages (0 for an unknown window).
std::size_t PendingMessageCount(WindowHandle window);

// false for an unknown window.
bool DestroyMessageWindow(WindowHandle window);

}  // namespace qm::platform
