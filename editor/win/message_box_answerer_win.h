// Test helpers on Windows, through a CBT hook on the calling thread (where the dialog and its
// message boxes run):
//  - MessageBoxAnswerer answers the MessageBoxW boxes the code under test opens, in the order
//    they appear, and records what each one showed. A box is answered as soon as its own
//    message loop runs, through a message posted when it is activated (no waiting on time). A box
//    beyond the scripted answers is closed with Cancel, or No, or OK, whichever it has, and
//    recorded, so the test sees it. When several answerers live at once, the one made last answers.
//  - DialogWatcher calls a function when a dialog with a given control id is activated (e.g.
//    the editor's own dialog run modally by the program).
// One thread; the objects must be destroyed in the reverse order of their making.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace qm::test_support {

struct ShownMessageBox {
  std::string text;
  std::string caption;
  bool icon;                 // an icon is shown
  std::vector<int> buttons;  // IDOK, IDCANCEL, IDYES, IDNO present, in that order
  int defaultButton;
  bool hasOwner;
  bool othersEnabled;  // another visible window of the thread took input meanwhile
};

class CbtHook {
 public:
  CbtHook() {
    hook_ = ::SetWindowsHookExW(WH_CBT, &Proc, nullptr, ::GetCurrentThreadId());
    Stack().push_back(this);
  }
  virtual ~CbtHook() {
    Stack().pop_back();
    ::UnhookWindowsHookEx(hook_);
  }
  CbtHook(const CbtHook&) = delete;
  CbtHook& operator=(const CbtHook&) = delete;

 protected:
  // True when the window was taken care of: hooks made earlier do not see it then.
  virtual bool OnActivate(HWND window) = 0;

 private:
  static std::vector<CbtHook*>& Stack() {
    static std::vector<CbtHook*> stack;
    return stack;
  }
  static LRESULT CALLBACK Proc(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_ACTIVATE) {
      const auto window = reinterpret_cast<HWND>(wParam);
      const std::vector<CbtHook*>& stack = Stack();
      // Every installed hook is called; the first call looks, newest object first.
      if (!Seen(window)) {
        for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
          if ((*it)->OnActivate(window)) break;
        }
      }
    }
    return ::CallNextHookEx(nullptr, code, wParam, lParam);
  }
  // A window is looked at on its first activation only.
  static bool Seen(HWND window) {
    static constexpr wchar_t kProperty[] = L"qmHookSeen";
    if (::GetPropW(window, kProperty) != nullptr) return true;
    ::SetPropW(window, kProperty, reinterpret_cast<HANDLE>(1));
    return false;
  }
  HHOOK hook_ = nullptr;
};

inline std::string WindowText(HWND window) {
  wchar_t text[1024] = {};
  const int length = ::GetWindowTextW(window, text, 1024);
  std::string utf8(static_cast<std::size_t>(length) * 3 + 1, '\0');
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, length, utf8.data(),
                                          static_cast<int>(utf8.size()), nullptr, nullptr);
  utf8.resize(static_cast<std::size_t>(bytes));
  return utf8;
}

class MessageBoxAnswerer : public CbtHook {
 public:
  explicit MessageBoxAnswerer(std::deque<int> answers = {}) : answers_(std::move(answers)) {
    // The box is looked at once its own message loop runs (its set-up is done by then): a
    // message to this message-only window, which that loop dispatches.
    helper_ = ::CreateWindowExW(0, L"Static", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                nullptr, nullptr);
    ::SetWindowLongPtrW(helper_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    ::SetWindowLongPtrW(helper_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&HelperProc));
  }
  ~MessageBoxAnswerer() override { ::DestroyWindow(helper_); }
  const std::vector<ShownMessageBox>& Shown() const { return shown_; }

 protected:
  bool OnActivate(HWND window) override {
    // A message box: a dialog whose text is the static control 0xFFFF.
    HWND text = ::GetDlgItem(window, 0xFFFF);
    wchar_t className[32] = {};
    if (text == nullptr || ::GetClassNameW(text, className, 32) == 0 ||
        ::lstrcmpiW(className, L"Static") != 0) {
      return false;
    }
    ::PostMessageW(helper_, kAnswerMessage, reinterpret_cast<WPARAM>(window), 0);
    return true;
  }

 private:
  static constexpr UINT kAnswerMessage = WM_APP + 1;

  static LRESULT CALLBACK HelperProc(HWND helper, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kAnswerMessage) {
      auto* self =
          reinterpret_cast<MessageBoxAnswerer*>(::GetWindowLongPtrW(helper, GWLP_USERDATA));
      self->Answer(reinterpret_cast<HWND>(wParam));
      return 0;
    }
    return ::DefWindowProcW(helper, message, wParam, lParam);
  }

  struct OtherWindows {
    HWND box;
    bool enabled;
  };
  // EnumThreadWindows' callback (a named function: on 32 bits it must be __stdcall).
  static BOOL CALLBACK NoteEnabledWindow(HWND other, LPARAM context) {
    auto* others = reinterpret_cast<OtherWindows*>(context);
    if (other != others->box && ::IsWindowVisible(other) && ::IsWindowEnabled(other)) {
      others->enabled = true;
    }
    return TRUE;
  }

  void Answer(HWND window) {
    ShownMessageBox box{
        WindowText(::GetDlgItem(window, 0xFFFF)), WindowText(window), false, {}, 0, false, false};
    for (int id : {IDOK, IDCANCEL, IDYES, IDNO}) {
      HWND button = ::GetDlgItem(window, id);
      if (button != nullptr && ::IsWindowVisible(button)) box.buttons.push_back(id);
    }
    for (HWND child = ::GetWindow(window, GW_CHILD); child != nullptr;
         child = ::GetWindow(child, GW_HWNDNEXT)) {
      const LONG style = ::GetWindowLongW(child, GWL_STYLE);
      if ((style & SS_TYPEMASK) == SS_ICON && ::IsWindowVisible(child) &&
          ::SendMessageW(child, STM_GETICON, 0, 0) != 0) {
        box.icon = true;
      }
    }
    // The button Enter presses: the focused push button (a box gives its default button the
    // focus; Wine's keeps its template's default id for a button it hid), else the default id.
    HWND focus = ::GetFocus();
    const LRESULT defaultId = ::SendMessageW(window, DM_GETDEFID, 0, 0);
    if (focus != nullptr && ::GetParent(focus) == window) {
      box.defaultButton = ::GetDlgCtrlID(focus);
    } else if (HIWORD(defaultId) == DC_HASDEFID) {
      box.defaultButton = LOWORD(defaultId);
    }
    box.hasOwner = ::GetWindow(window, GW_OWNER) != nullptr;
    OtherWindows others{window, false};
    ::EnumThreadWindows(::GetCurrentThreadId(), &NoteEnabledWindow,
                        reinterpret_cast<LPARAM>(&others));
    box.othersEnabled = others.enabled;
    int answer = 0;
    if (!answers_.empty()) {
      answer = answers_.front();
      answers_.pop_front();
    }
    for (int id : {IDCANCEL, IDNO, IDOK}) {
      for (int present : box.buttons) {
        if (answer == 0 && present == id) answer = id;
      }
    }
    shown_.push_back(box);
    ::SendMessageW(window, WM_COMMAND, MAKEWPARAM(answer, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(window, answer)));
  }

  HWND helper_ = nullptr;
  std::deque<int> answers_;
  std::vector<ShownMessageBox> shown_;
};

class DialogWatcher : public CbtHook {
 public:
  DialogWatcher(int controlId, std::function<void(HWND)> onActivate)
      : controlId_(controlId), onActivate_(std::move(onActivate)) {}

 protected:
  bool OnActivate(HWND window) override {
    if (::GetDlgItem(window, controlId_) == nullptr) return false;
    onActivate_(window);
    return true;
  }

 private:
  int controlId_;
  std::function<void(HWND)> onActivate_;
};

}  // namespace qm::test_support
