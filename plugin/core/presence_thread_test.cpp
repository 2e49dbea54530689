// The presence thread and its shared block, seen through the platform's named objects as the
// source control library sees them.
#include "plugin/core/presence_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/ipc/message_window.h"
#include "platform/ipc/named_section.h"
#include "platform/ipc/named_semaphore.h"
#include "platform/process/environment.h"
#include "platform/process/process.h"
#include "plugin/core/source_control_base.h"
#include "quillmarsh/dvbcore.h"
#include "quillmarsh/presence_block.h"

namespace pf = qm::platform;
namespace fs = std::filesystem;

namespace {

// A source whose CloseSourceProgram posts the host's close command to a test window.
class WindowSource : public CQMTSSourceControlBase {
 public:
  explicit WindowSource(pf::WindowHandle w) : window_(w) {}
  int32_t CloseSourceProgram() override {
    pf::PostMessage(window_, QM_HOST_WINDOW_MESSAGE, QM_HOST_CMD_CLOSE, 0);
    return 1;
  }

 private:
  pf::WindowHandle window_;
};

class PresenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ =
        fs::temp_directory_path() / ("qm_presence_" + std::to_string(pf::GetCurrentProcessId()));
    fs::create_directories(runtime_);
    pf::SetEnvironmentVariable("QUILLMARSH_RUNTIME_DIR", runtime_.string());
    window_ = pf::CreateMessageWindow();
  }
  void TearDown() override {
    pf::DestroyMessageWindow(window_);
    pf::UnsetEnvironmentVariable("QUILLMARSH_RUNTIME_DIR");
    fs::remove_all(runtime_);
  }

  // The reader's view: opens the block as the source control library does, under the semaphore.
  struct Reader {
    std::unique_ptr<pf::NamedSemaphore> semaphore =
        pf::NamedSemaphore::Open(QM_PRESENCE_SEMAPHORE_NAME);
    std::unique_ptr<pf::NamedSection> section = pf::NamedSection::Open(QM_PRESENCE_SECTION_NAME);
    PresenceBlock* block =
        section ? static_cast<PresenceBlock*>(section->MapView(sizeof(PresenceBlock))) : nullptr;
    PresenceBlock Read() {
      semaphore->Wait();
      PresenceBlock copy = *block;
      semaphore->Release();
      return copy;
    }
    void SetExitFlag() {
      semaphore->Wait();
      block->exitFlag = 1;
      semaphore->Release();
    }
  };

  // Waits until the presence thread has published the block (its first step), then opens it.
  std::unique_ptr<Reader> OpenPublished() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      auto reader = std::make_unique<Reader>();
      if (reader->semaphore && reader->block && reader->Read().hostProcessId != 0) return reader;
      pf::Sleep(5);
    }
    return nullptr;
  }

  fs::path runtime_;
  pf::WindowHandle window_ = 0;
};

TEST_F(PresenceTest, PublishesTheHostAndClearsItAtStop) {
  WindowSource source(window_);
  auto record = StartPresenceThread(&source);
  ASSERT_NE(record, nullptr);
  auto reader = OpenPublished();
  ASSERT_NE(reader, nullptr) << "block never published";
  const PresenceBlock b = reader->Read();
  EXPECT_EQ(b.hostModule, pf::GetHostModuleHandle());
  EXPECT_NE(b.hostModule, 0u);
  EXPECT_EQ(b.hostProcessId, pf::GetCurrentProcessId());
  EXPECT_EQ(b.exitFlag, 0u);

  StopPresenceThread(std::move(record));
  const PresenceBlock after = reader->Read();  // the reader still holds the section open
  EXPECT_EQ(after.hostModule, 0u);
  EXPECT_EQ(after.hostProcessId, 0u);
}

TEST_F(PresenceTest, ExitFlagPostsOneCloseMessage) {
  WindowSource source(window_);
  auto record = StartPresenceThread(&source);
  auto reader = OpenPublished();
  ASSERT_NE(reader, nullptr);

  reader->SetExitFlag();
  reader->SetExitFlag();  // twice before the thread polls: still one request
  pf::WindowMessage msg;
  ASSERT_EQ(pf::GetMessage(window_, &msg, 2000), pf::GetMessageResult::kMessage);
  EXPECT_EQ(msg.message, QM_HOST_WINDOW_MESSAGE);
  EXPECT_EQ(msg.wParam, QM_HOST_CMD_CLOSE);
  EXPECT_EQ(reader->Read().exitFlag, 0u);
  // Three more poll cycles bring nothing.
  EXPECT_EQ(pf::GetMessage(window_, &msg, 3 * kPresencePollMs), pf::GetMessageResult::kTimeout);
  StopPresenceThread(std::move(record));
}

TEST_F(PresenceTest, NoBlockRemainsOnceEveryHandleIsClosed) {
  WindowSource source(window_);
  StopPresenceThread(StartPresenceThread(&source));
  EXPECT_EQ(pf::NamedSection::Open(QM_PRESENCE_SECTION_NAME), nullptr);
}

}  // namespace
