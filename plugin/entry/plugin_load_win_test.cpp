// QuillPlugin.dll loaded as MyTheatre loads it: LoadLibraryW, the four exports by their plain
// names, DVBPLGInit against a message-only window standing in for MyTheatre's main window,
// DVBPLGClose, FreeLibrary. The plug-in reads HKEY_LOCAL_MACHINE at load, so each case first
// points this process's HKEY_LOCAL_MACHINE at a private key of its own (RegOverridePredefKey):
// ctest runs the cases in processes of their own, side by side in one Wine prefix.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host/dvbcore/dvbcore_control.h"
#include "platform/ipc/message_window.h"
#include "platform/registry/registry.h"
#include "platform/win32.h"
#include "quillmarsh/plugin.h"
#include "tests/support/await.h"

namespace fs = std::filesystem;
namespace pf = qm::platform;
using qm::host::DVBCoreControl;
using qm::test_support::Await;

namespace {

const fs::path kPlugin = fs::path(QM_BIN_DIR) / "QuillPlugin.dll";

// The layer's names (platform/win32.h) stand in for these Windows macros.
constexpr LONG kOk = qm::platform::ERROR_SUCCESS;
const HKEY kMachine = reinterpret_cast<HKEY>(qm::platform::HKEY_LOCAL_MACHINE);

// HKEY_LOCAL_MACHINE of this process redirected to HKEY_CURRENT_USER\Software\<name>, holding
// the plug-in's settings: install folder `dir`, its log file there at level 2.
class PrivateMachineKey {
 public:
  explicit PrivateMachineKey(const fs::path& dir) {
    name_ = L"Software\\QuillmarshEntryTest" + std::to_wstring(::GetCurrentProcessId());
    ::RegDeleteTreeW(HKEY_CURRENT_USER, name_.c_str());
    ok_ = ::RegCreateKeyExW(HKEY_CURRENT_USER, name_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &root_, nullptr) == kOk;
    ok_ = ok_ && SetText(L"SOFTWARE\\Quillmarsh", L"Install path", dir.wstring()) &&
          SetText(L"SOFTWARE\\Quillmarsh\\Sources\\MyTheatre", L"Log file", L"plugin.log") &&
          SetNumber(L"SOFTWARE\\Quillmarsh\\Sources\\MyTheatre", L"Log level", 2) &&
          ::RegOverridePredefKey(kMachine, root_) == kOk;
  }
  ~PrivateMachineKey() {
    ::RegOverridePredefKey(kMachine, nullptr);
    if (root_ != nullptr) ::RegCloseKey(root_);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, name_.c_str());
  }
  PrivateMachineKey(const PrivateMachineKey&) = delete;
  PrivateMachineKey& operator=(const PrivateMachineKey&) = delete;

  bool ok() const { return ok_; }

 private:
  bool Set(const wchar_t* key, const wchar_t* value, DWORD type, const void* data, DWORD bytes) {
    HKEY sub = nullptr;
    if (::RegCreateKeyExW(root_, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr) !=
        kOk) {
      return false;
    }
    const bool set =
        ::RegSetValueExW(sub, value, 0, type, static_cast<const BYTE*>(data), bytes) == kOk;
    ::RegCloseKey(sub);
    return set;
  }
  bool SetText(const wchar_t* key, const wchar_t* value, const std::wstring& text) {
    return Set(key, value, REG_SZ, text.c_str(),
               static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }
  bool SetNumber(const wchar_t* key, const wchar_t* value, DWORD number) {
    return Set(key, value, REG_DWORD, &number, sizeof number);
  }

  std::wstring name_;
  HKEY root_ = nullptr;
  bool ok_ = false;
};

struct Plugin {
  HMODULE module = nullptr;
  DVBPLGInitFn init = nullptr;
  DVBPLGCallFn call = nullptr;
  DVBPLGGetInfoFn getInfo = nullptr;
  DVBPLGCloseFn close = nullptr;

  bool Load() {
    module = ::LoadLibraryW(kPlugin.wstring().c_str());
    if (module == nullptr) return false;
    init = reinterpret_cast<DVBPLGInitFn>(Export("DVBPLGInit"));
    call = reinterpret_cast<DVBPLGCallFn>(Export("DVBPLGCall"));
    getInfo = reinterpret_cast<DVBPLGGetInfoFn>(Export("DVBPLGGetInfo"));
    close = reinterpret_cast<DVBPLGCloseFn>(Export("DVBPLGClose"));
    return init && call && getInfo && close;
  }
  void* Export(const char* name) const {
    return reinterpret_cast<void*>(::GetProcAddress(module, name));
  }
};

class PluginLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "Sources" / "MyTheatre");
    ASSERT_TRUE(registry_.ok()) << "cannot set up the private HKEY_LOCAL_MACHINE";
    DVBCoreControl::Instance().Reset();
    window_ = pf::CreateMessageWindow();
    ASSERT_NE(window_, 0u);
  }
  void TearDown() override {
    pf::DestroyMessageWindow(window_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string LogText() const {
    std::ifstream in(dir_ / "Sources" / "MyTheatre" / "plugin.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  const fs::path dir_ =
      fs::temp_directory_path() / ("qm_entry_" + std::to_string(::GetCurrentProcessId()));
  PrivateMachineKey registry_{dir_};
  pf::WindowHandle window_ = 0;
};

TEST_F(PluginLoadTest, ExportsTheFourPlainNamesAndFillsTheInfoRecordBeforeInit) {
  Plugin p;
  ASSERT_TRUE(p.Load()) << "LoadLibraryW(" << kPlugin.string() << ") error " << ::GetLastError();
  for (const char* other : {"DVBPLGInit@12", "_DVBPLGInit@12", "DllMain", "DllEntryPoint"}) {
    EXPECT_EQ(p.Export(other), nullptr) << other << " is not an export";
  }
  QMHostInfoRecord info;
  std::memset(&info, 0xAB, sizeof info);
  EXPECT_EQ(p.getInfo(&info), 1);
  EXPECT_EQ(info.version, 100);
  EXPECT_EQ(info.reserved1, 0);
  EXPECT_EQ(info.reserved2, 0);
  EXPECT_STREQ(info.name, "Quillmarsh");
  EXPECT_EQ(p.call(7, 9), 1);
  EXPECT_EQ(pf::PendingMessageCount(window_), 0u) << "nothing is posted before DVBPLGInit";
  EXPECT_TRUE(::FreeLibrary(p.module));
}

TEST_F(PluginLoadTest, InitPostsTheStartMessageFirstAndCloseRemovesEveryFilter) {
  Plugin p;
  ASSERT_TRUE(p.Load()) << "LoadLibraryW(" << kPlugin.string() << ") error " << ::GetLastError();
  // The window's loop runs on a thread of its own and takes the posted message from Windows'
  // queue a moment later: at the first host filter the start message must arrive without any
  // further call of the plug-in (DVBPLGInit is still inside DVBAddFilter on this thread).
  std::atomic<int> filtersAdded{0};
  pf::WindowMessage first;
  pf::GetMessageResult firstResult = pf::GetMessageResult::kTimeout;
  DVBCoreControl::Instance().SetFilterAddedHook([&](const qm::host::FilterInfo&) {
    if (filtersAdded++ == 0) firstResult = pf::GetMessage(window_, &first, 10000);
  });
  EXPECT_EQ(p.init(0, window_, 0), 1);
  EXPECT_GE(filtersAdded.load(), 4);
  ASSERT_EQ(firstResult, pf::GetMessageResult::kMessage)
      << "3025/0x8F00008D is posted before the first host filter";
  EXPECT_EQ(first.message, QM_HOST_WINDOW_MESSAGE);
  EXPECT_EQ(first.wParam, QM_HOST_CMD_PLUGIN_STARTED);
  EXPECT_EQ(first.lParam, 0);

  EXPECT_EQ(p.close(0), 1);
  EXPECT_TRUE(DVBCoreControl::Instance().Filters().empty());
  DVBCoreControl::Instance().SetFilterAddedHook(nullptr);
  EXPECT_TRUE(::FreeLibrary(p.module));
}

// The log file thread runs from the load on and has written every queued line when DVBPLGClose
// returns: DllMain never waits for a thread, so the close is where it stops.
TEST_F(PluginLoadTest, LogFileHoldsTheStartUpLinesWhenCloseReturns) {
  Plugin p;
  ASSERT_TRUE(p.Load()) << "LoadLibraryW(" << kPlugin.string() << ") error " << ::GetLastError();
  const std::string started = "Logging is started\r\n";
  EXPECT_TRUE(Await([&] { return LogText().rfind(started, 0) == 0; })) << LogText();
  p.init(0, window_, 0);
  // No frequency map in the install folder: the adapter's start-up logs it as an error.
  const std::string line =
      "   Error. CQMTUFreqMapFileLoader::RetrieveFreqMapping. Channel mapping config file is "
      "empty?";
  EXPECT_EQ(p.close(0), 1);
  EXPECT_NE(LogText().find(line), std::string::npos) << LogText();
  EXPECT_TRUE(::FreeLibrary(p.module));
}

}  // namespace
