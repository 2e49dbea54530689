#include <pthread.h>
#include <signal.h>

#include <thread>

#include "host/mtsim/stop_requests.h"

namespace qm::host {

struct StopRequests::Impl {
  sigset_t signals;
  std::thread thread;
};

StopRequests::StopRequests() : impl_(std::make_unique<Impl>()) {
  sigemptyset(&impl_->signals);
  sigaddset(&impl_->signals, SIGINT);
  sigaddset(&impl_->signals, SIGTERM);
  sigaddset(&impl_->signals, SIGUSR1);  // internal: ends the watching thread
  pthread_sigmask(SIG_BLOCK, &impl_->signals, nullptr);
}

StopRequests::~StopRequests() {
  if (!impl_->thread.joinable()) return;
  pthread_kill(impl_->thread.native_handle(), SIGUSR1);
  impl_->thread.join();
}

void StopRequests::Watch(Callback callback) {
  impl_->thread = std::thread([this, callback = std::move(callback)] {
    int sig = 0;
    while (sigwait(&impl_->signals, &sig) == 0) {
      if (sig == SIGUSR1) return;
      callback(sig);
    }
  });
}

}  // namespace qm::host
