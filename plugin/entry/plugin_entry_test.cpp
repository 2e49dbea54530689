// QuillPlugin.so loaded as MyTheatre loads it: exports, start and close order, the log file
// thread from load to unload.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/dvbcore/dvbcore_control.h"
#include "platform/ipc/message_window.h"
#include "platform/registry/scoped_registry_file.h"
#include "platform/sync/thread.h"
#include "quillmarsh/plugin.h"
#include "tests/support/await.h"

namespace fs = std::filesystem;
namespace pf = qm::platform;
using qm::host::DVBCoreControl;
using qm::test_support::Await;

namespace {

const std::string kPlugin = std::string(QM_LIB_DIR) + "/QuillPlugin.so";

struct Plugin {
  void* module = nullptr;
  DVBPLGInitFn init = nullptr;
  DVBPLGCallFn call = nullptr;
  DVBPLGGetInfoFn getInfo = nullptr;
  DVBPLGCloseFn close = nullptr;

  bool Load() {
    module = dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return false;
    init = reinterpret_cast<DVBPLGInitFn>(dlsym(module, "DVBPLGInit"));
    call = reinterpret_cast<DVBPLGCallFn>(dlsym(module, "DVBPLGCall"));
    getInfo = reinterpret_cast<DVBPLGGetInfoFn>(dlsym(module, "DVBPLGGetInfo"));
    close = reinterpret_cast<DVBPLGCloseFn>(dlsym(module, "DVBPLGClose"));
    return init && call && getInfo && close;
  }
  void Unload() {
    if (module) dlclose(module);
    module = nullptr;
  }
};

class PluginEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "Sources" / "MyTheatre");
    registry_.Write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh]\n\"Install path\"=\"" +
                    dir_.string() +
                    "\"\n\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\Sources\\MyTheatre]\n"
                    "\"Log file\"=\"plugin.log\"\n\"Log level\"=dword:00000002\n");
    setenv("QUILLMARSH_RUNTIME_DIR", dir_.c_str(), 1);
    DVBCoreControl::Instance().Reset();
  }
  void TearDown() override { unsetenv("QUILLMARSH_RUNTIME_DIR"); }
  // The library pins itself at its first load, so only the first load in a process attaches
  // with this test's settings; ctest runs every test in a process of its own.
  static bool LoadedBefore() {
    void* loaded = dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (loaded == nullptr) return false;
    dlclose(loaded);
    return true;
  }
  std::string LogText() {
    std::ifstream in(dir_ / "Sources" / "MyTheatre" / "plugin.log", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  qm::test_support::ScopedRegistryFile registry_{"qm_entry"};
  const fs::path dir_ = registry_.Dir();
};

TEST_F(PluginEntryTest, ExportsExactlyFourFunctionsAndInfoBeforeInit) {
  Plugin p;
  ASSERT_TRUE(p.Load()) << dlerror();
  QMHostInfoRecord info;
  std::memset(&info, 0xAB, sizeof info);
  EXPECT_EQ(p.getInfo(&info), 1);
  EXPECT_EQ(info.version, 100);
  EXPECT_EQ(info.reserved1, 0);
  EXPECT_EQ(info.reserved2, 0);
  EXPECT_STREQ(info.name, "Quillmarsh");
  EXPECT_EQ(p.call(7, 9), 1);
  EXPECT_EQ(dlsym(p.module, "_ZN20CQMTSSourceMyTheatre11GetInstanceEv"), nullptr)
      << "only the four exports";
  p.Unload();
}

TEST_F(PluginEntryTest, StartMessageComesBeforeAnyFilterAndCloseRemovesAll) {
  Plugin p;
  ASSERT_TRUE(p.Load()) << dlerror();
  const pf::WindowHandle window = pf::CreateMessageWindow();
  std::atomic<int> filtersAdded{0};
  std::atomic<bool> messageFirst{true};
  DVBCoreControl::Instance().SetFilterAddedHook([&](const qm::host::FilterInfo&) {
    if (filtersAdded++ == 0 && pf::PendingMessageCount(window) != 1) messageFirst = false;
  });
  EXPECT_EQ(p.init(0, window, 0), 1);
  EXPECT_TRUE(messageFirst.load()) << "3025/0x8F00008D is posted before the first host filter";
  EXPECT_GE(filtersAdded.load(), 4);
  pf::WindowMessage msg;
  ASSERT_EQ(pf::GetMessage(window, &msg, 0), pf::GetMessageResult::kMessage);
  EXPECT_EQ(msg.message, QM_HOST_WINDOW_MESSAGE);
  EXPECT_EQ(msg.wParam, QM_HOST_CMD_PLUGIN_STARTED);
  EXPECT_EQ(msg.lParam, 0);

  EXPECT_EQ(p.close(0), 1);
  EXPECT_TRUE(DVBCoreControl::Instance().Filters().empty());
  DVBCoreControl::Instance().SetFilterAddedHook(nullptr);
  p.Unload();
  pf::DestroyMessageWindow(window);
}

TEST_F(PluginEntryTest, LogFileThreadRunsFromLoadToUnload) {
  if (LoadedBefore()) GTEST_SKIP() << "QuillPlugin.so is loaded already: run this test alone";
  Plugin p;
  ASSERT_TRUE(p.Load()) << dlerror();
  const pf::WindowHandle window = pf::CreateMessageWindow();
  // Deliveries from several host threads while the plug-in logs (no frequency map: an error line).
  p.init(0, window, 0);
  // The file thread writes the start-up error (no frequency map) within a few 100 ms cycles.
  const std::string line =
      "   Error. CQMTUFreqMapFileLoader::RetrieveFreqMapping. Channel mapping config file is "
      "empty?";
  for (int i = 0; i < 500 && LogText().find(line) == std::string::npos; ++i) pf::Sleep(10);
  EXPECT_NE(LogText().find(line), std::string::npos) << LogText();
  std::vector<std::thread> hosts;
  for (int t = 0; t < 4; ++t)
    hosts.emplace_back([] {
      std::vector<uint8_t> bad(300, 0x47);
      for (int i = 0; i < 200; ++i) {
        DVBCoreControl::Instance().Notify(0x80000101u);
        DVBCoreControl::Instance().Deliver(0x4002u, bad.data(), 300);
      }
    });
  for (auto& t : hosts) t.join();
  p.close(0);
  // The free leaves the pinned library loaded; at exit the log file thread is stopped before
  // its writer is destroyed.
  p.Unload();
  pf::DestroyMessageWindow(window);
  const std::string log = LogText();
  EXPECT_EQ(log.rfind("Logging is started\r\n", 0), 0u) << log;
}

// Without a registry file every setting takes its default; the user hears why, once on standard
// error and in the log (which then lives at its default place under the drive-letter prefix).
TEST_F(PluginEntryTest, MissingRegistryFileIsSaidOnStderrAndInTheLog) {
  if (LoadedBefore()) GTEST_SKIP() << "QuillPlugin.so is loaded already: run this test alone";
  const std::string missing = (dir_ / "absent.reg").string();
  setenv("QUILLMARSH_REGISTRY", missing.c_str(), 1);
  setenv("QUILLMARSH_PREFIX", dir_.c_str(), 1);
  Plugin p;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(p.Load()) << dlerror();
  p.Unload();  // the library stays pinned: its log file thread goes on until the process exits
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string problem = "registry file " + missing + " not found";
  EXPECT_NE(err.find("quillmarsh: " + problem), std::string::npos) << err;
  EXPECT_NE(err.find("QUILLMARSH_REGISTRY"), std::string::npos) << err;
  EXPECT_EQ(err.find(problem, err.find(problem) + 1), std::string::npos) << "said once: " << err;
  const std::string line = "   Error. QuillPlugin::ProcessAttach. " + problem;
  std::string log;
  EXPECT_TRUE(Await([&] {
    std::ifstream in(dir_ / "drive_c" / "quillplugin.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    log = text.str();
    return log.find(line) != std::string::npos;
  })) << log;
  unsetenv("QUILLMARSH_PREFIX");
}

}  // namespace
