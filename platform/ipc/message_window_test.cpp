#include "platform/ipc/message_window.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/process/last_error.h"

namespace qm::platform {
namespace {

// A message of the application's own range (WM_USER and up): Windows refuses to post system
// messages that carry pointers, such as 1 (WM_CREATE).
constexpr std::uint32_t kUserMessage = 0x0400 + 1;

TEST(MessageWindowTest, PostedMessagesArriveInOrder) {
  const WindowHandle window = CreateMessageWindow();
  ASSERT_NE(window, 0u);
  const WindowHandle other = CreateMessageWindow();
  EXPECT_NE(other, window);
  EXPECT_TRUE(PostMessage(window, 3025, 0x8F00008Du, 0));
  EXPECT_TRUE(PostMessage(window, 3025, 0x8F00006Fu, -1));
  EXPECT_EQ(PendingMessageCount(window), 2u);
  EXPECT_EQ(PendingMessageCount(other), 0u);
  WindowMessage message;
  ASSERT_EQ(GetMessage(window, &message, 0), GetMessageResult::kMessage);
  EXPECT_EQ(message.window, window);
  EXPECT_EQ(message.message, 3025u);
  EXPECT_EQ(message.wParam, 0x8F00008Du);
  EXPECT_EQ(message.lParam, 0);
  ASSERT_EQ(GetMessage(window, &message, 0), GetMessageResult::kMessage);
  EXPECT_EQ(message.wParam, 0x8F00006Fu);
  EXPECT_EQ(message.lParam, -1);
  EXPECT_EQ(GetMessage(window, &message, 10), GetMessageResult::kTimeout);
  EXPECT_TRUE(DestroyMessageWindow(window));
  EXPECT_TRUE(DestroyMessageWindow(other));
}

TEST(MessageWindowTest, UnknownOrDestroyedWindowsRefuseMessages) {
  const WindowHandle window = CreateMessageWindow();
  ASSERT_TRUE(PostMessage(window, kUserMessage, 2, 3));
  ASSERT_TRUE(DestroyMessageWindow(window));
  EXPECT_FALSE(PostMessage(window, kUserMessage, 2, 3));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  WindowMessage message;
  EXPECT_EQ(GetMessage(window, &message, 0), GetMessageResult::kInvalidWindow);
  EXPECT_FALSE(DestroyMessageWindow(window));
  EXPECT_FALSE(PostMessage(0, kUserMessage, 2, 3));
  EXPECT_NE(CreateMessageWindow(), window) << "handles are not reused";
}

TEST(MessageWindowTest, QueueIsBoundedAndPostNeverWaits) {
  const WindowHandle window = CreateMessageWindow();
  for (std::size_t i = 0; i < kMaxPostedMessages; ++i)
    ASSERT_TRUE(PostMessage(window, kUserMessage, i, 0));
  EXPECT_FALSE(PostMessage(window, kUserMessage, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
  WindowMessage message;
  ASSERT_EQ(GetMessage(window, &message, 0), GetMessageResult::kMessage);
  EXPECT_TRUE(PostMessage(window, kUserMessage, 0, 0));
  DestroyMessageWindow(window);
}

TEST(MessageWindowTest, DestroyWakesTheWaitingLoop) {
  const WindowHandle window = CreateMessageWindow();
  GetMessageResult result = GetMessageResult::kMessage;
  std::thread loop([&] {
    WindowMessage message;
    result = GetMessage(window, &message, kInfinite);
  });
  DestroyMessageWindow(window);
  loop.join();
  EXPECT_EQ(result, GetMessageResult::kInvalidWindow);
}

// Several posting threads, one loop: every message arrives once, each thread's in its order.
TEST(MessageWindowTest, ConcurrentPostersAndOneLoop) {
  const WindowHandle window = CreateMessageWindow();
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([=] {
      for (int i = 0; i < kEach; ++i) {
        while (!PostMessage(window, 3025, static_cast<std::uintptr_t>(t), i))
          std::this_thread::yield();
      }
    });
  }
  std::vector<std::intptr_t> next(kThreads, 0);
  for (int received = 0; received < kThreads * kEach; ++received) {
    WindowMessage message;
    ASSERT_EQ(GetMessage(window, &message, 10000), GetMessageResult::kMessage);
    ASSERT_LT(message.wParam, static_cast<std::uintptr_t>(kThreads));
    EXPECT_EQ(message.lParam, next[message.wParam]++);
  }
  for (auto& poster : posters) poster.join();
  EXPECT_EQ(PendingMessageCount(window), 0u);
  DestroyMessageWindow(window);
}

}  // namespace
}  // namespace qm::platform
