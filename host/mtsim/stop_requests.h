// The user's requests to end the host program, delivered to a callback:
//   Linux:   SIGINT and SIGTERM, taken by one thread with sigwait (every other thread of the
//            process blocks them: construct this object before any thread starts).
//   Windows: Ctrl+C, Ctrl+Break and the closing of the console, through the console control
//            handler (Windows calls it on a thread of its own).
// The callback gets the signal number or the console event and may run at any time between
// Watch and the destructor, on a thread that is not the caller's. One object per process.
#pragma once

#include <functional>
#include <memory>

namespace qm::host {

class StopRequests {
 public:
  using Callback = std::function<void(int request)>;
  StopRequests();
  ~StopRequests();  // no callback runs after it returns
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  void Watch(Callback callback);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::host
