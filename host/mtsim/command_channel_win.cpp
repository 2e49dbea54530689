// The channel command through window messages (command_channel.h). The server's message-only
// window has a thread of its own that runs its loop, so that a sender's WM_COPYDATA is answered
// while the host's main thread is busy; the answer goes back to the sender's window before the
// server's window procedure returns, and the sender, still inside SendMessageTimeoutW, receives
// it there (a thread waiting for a sent message handles the messages sent to it).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <future>
#include <thread>

#include "host/mtsim/command_channel.h"
#include "host/mtsim/command_reply.h"
#include "platform/text/text.h"

namespace qm::host {
namespace {

constexpr wchar_t kServerClass[] = L"QuillmarshMtsimCommand";
constexpr wchar_t kReplyClass[] = L"QuillmarshMtsimReply";
// COPYDATASTRUCT.dwData of a command and of its answer; other WM_COPYDATA are refused.
constexpr ULONG_PTR kCommandTag = 0x514D4344;  // "QMCD"
constexpr ULONG_PTR kReplyTag = 0x514D5250;    // "QMRP"
// How long a sender waits for the whole exchange, and the server for the sender to take the
// answer (the sender is waiting, so this is only a bound for a sender that has died).
constexpr UINT kCommandTimeoutMs = 5000;
constexpr UINT kReplyTimeoutMs = 2000;
// The longest command text taken.
constexpr DWORD kMaxCommandBytes = 256;

HINSTANCE ThisModule() { return ::GetModuleHandleW(nullptr); }

bool RegisterClass(const wchar_t* name, WNDPROC procedure) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = procedure;
  windowClass.hInstance = ThisModule();
  windowClass.lpszClassName = name;
  return ::RegisterClassExW(&windowClass) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

std::wstring Wide(const std::string& utf8) {
  const std::u16string text = qm::platform::Utf8ToUtf16(utf8);
  return std::wstring(text.begin(), text.end());
}

std::string CopyDataText(const COPYDATASTRUCT* data) {
  if (!data || !data->lpData || data->cbData > kMaxCommandBytes) return std::string();
  return std::string(static_cast<const char*>(data->lpData), data->cbData);
}

HWND FindServer(const std::string& address) {
  const std::wstring title = Wide(address);
  return ::FindWindowExW(HWND_MESSAGE, nullptr, kServerClass, title.c_str());
}

}  // namespace

struct CommandServer::Impl {
  Handler handler;
  HWND window = nullptr;
  std::thread thread;
};

namespace {

LRESULT CALLBACK ServerProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* server = reinterpret_cast<CommandServer::Impl*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == WM_COPYDATA && server) {
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (!data || data->dwData != kCommandTag) return FALSE;
    const std::string answer = AnswerChannelCommand(CopyDataText(data), server->handler);
    COPYDATASTRUCT reply{kReplyTag, static_cast<DWORD>(answer.size()),
                         const_cast<char*>(answer.data())};
    DWORD_PTR ignored = 0;
    ::SendMessageTimeoutW(reinterpret_cast<HWND>(wParam), WM_COPYDATA,
                          reinterpret_cast<WPARAM>(window), reinterpret_cast<LPARAM>(&reply),
                          SMTO_ABORTIFHUNG, kReplyTimeoutMs, &ignored);
    return TRUE;
  }
  if (message == WM_CLOSE) {
    ::DestroyWindow(window);
    return 0;
  }
  if (message == WM_DESTROY) {
    ::PostQuitMessage(0);
    return 0;
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

LRESULT CALLBACK ReplyProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* answer = reinterpret_cast<std::string*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == WM_COPYDATA && answer) {
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (!data || data->dwData != kReplyTag) return FALSE;
    *answer = CopyDataText(data);
    return TRUE;
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

std::string DefaultCommandSocketPath() { return "Quillmarsh mtsim"; }

CommandServer::CommandServer() : impl_(std::make_unique<Impl>()) {}
CommandServer::~CommandServer() { Stop(); }

bool CommandServer::Start(const std::string& address, Handler handler, std::string& error) {
  Impl& s = *impl_;
  if (address.empty()) {
    error = "command window title unusable: ''";
    return false;
  }
  if (!RegisterClass(kServerClass, ServerProcedure)) {
    error =
        "cannot register the command window class (error " + std::to_string(::GetLastError()) + ")";
    return false;
  }
  // Unlike a socket file, a window dies with its process: one found belongs to a live instance.
  if (FindServer(address)) {
    error = "another mtsim already runs (" + address + ")";
    return false;
  }
  s.handler = std::move(handler);
  std::promise<HWND> created;
  std::future<HWND> window = created.get_future();
  s.thread = std::thread([&s, &created, address] {
    const std::wstring title = Wide(address);
    HWND hwnd = ::CreateWindowExW(0, kServerClass, title.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE,
                                  nullptr, ThisModule(), nullptr);
    if (hwnd) ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&s));
    created.set_value(hwnd);
    if (!hwnd) return;
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
  });
  s.window = window.get();
  if (!s.window) {
    s.thread.join();
    error = "cannot create the command window '" + address + "'";
    return false;
  }
  return true;
}

void CommandServer::Stop() {
  Impl& s = *impl_;
  if (!s.thread.joinable()) return;
  ::PostMessageW(s.window, WM_CLOSE, 0, 0);
  s.thread.join();
  s.window = nullptr;
}

int SendChannelCommand(const std::string& address, int chid, std::string& message) {
  if (address.empty()) {
    message = "command window title unusable: ''";
    return 2;
  }
  const HWND server = FindServer(address);
  if (!server) {
    message = "no running mtsim to hand the channel switch to (" + address + ")";
    return 3;
  }
  std::string answer;
  HWND own = nullptr;
  if (RegisterClass(kReplyClass, ReplyProcedure))
    own = ::CreateWindowExW(0, kReplyClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, ThisModule(),
                            nullptr);
  if (!own) {
    message =
        "cannot create a window for the answer (error " + std::to_string(::GetLastError()) + ")";
    return 1;
  }
  ::SetWindowLongPtrW(own, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&answer));
  std::string command = ChannelCommandText(chid);
  COPYDATASTRUCT data{kCommandTag, static_cast<DWORD>(command.size()), command.data()};
  DWORD_PTR accepted = 0;
  const LRESULT sent = ::SendMessageTimeoutW(server, WM_COPYDATA, reinterpret_cast<WPARAM>(own),
                                             reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG,
                                             kCommandTimeoutMs, &accepted);
  ::DestroyWindow(own);
  return ChannelReplyExitCode(sent && accepted ? answer : std::string(), chid, message);
}

}  // namespace qm::host
