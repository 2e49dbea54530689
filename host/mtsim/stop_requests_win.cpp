#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <mutex>

#include "host/mtsim/stop_requests.h"

namespace qm::host {

struct StopRequests::Impl {
  Callback callback;
};

namespace {

// The console control handler has no context argument: the one watcher of the process is here.
std::mutex gMutex;
StopRequests::Impl* gWatcher = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gWatcher) return FALSE;
  gWatcher->callback(static_cast<int>(event));
  return TRUE;
}

}  // namespace

StopRequests::StopRequests() : impl_(std::make_unique<Impl>()) {}

StopRequests::~StopRequests() {
  ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  std::lock_guard<std::mutex> lock(gMutex);
  if (gWatcher == impl_.get()) gWatcher = nullptr;
}

void StopRequests::Watch(Callback callback) {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    impl_->callback = std::move(callback);
    gWatcher = impl_.get();
  }
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

}  // namespace qm::host
