// The count-1 named semaphore as a named mutex (named_semaphore.h): CreateMutexW/OpenMutexW,
// WaitForSingleObject, ReleaseMutex. A mutex is Windows' cross-process lock that survives its
// holder: when a holder's thread or process ends while holding it, the next wait returns
// WAIT_ABANDONED, which is taken here as acquired, so a crashed host never leaves the other side
// waiting for ever. A semaphore would stay taken while any other handle keeps it alive.
//
// A mutex is owned by a thread and may be taken again by its owner; a semaphore of count 1 may
// not. So within a process every handle of one name first passes a gate of its own (an unnamed
// count-1 semaphore per name): one thread at a time of this process holds the mutex, and a
// second Wait on the same thread, through any handle, waits as it would on a semaphore.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/win32.h"
// The layer's names after <windows.h> (win32.h).
#include "platform/ipc/named_object_name.h"
#include "platform/ipc/named_semaphore.h"
#include "platform/process/last_error.h"

namespace qm::platform {
namespace {

// The process's gate for one name.
class Gate {
 public:
  Gate() : handle_(::CreateSemaphoreW(nullptr, 1, 1, nullptr)) {}
  ~Gate() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  bool valid() const { return handle_ != nullptr; }
  DWORD Enter(DWORD timeoutMs) { return ::WaitForSingleObject(handle_, timeoutMs); }
  void Leave() { ::ReleaseSemaphore(handle_, 1, nullptr); }

 private:
  HANDLE handle_;
};

// The gate every handle of `kernelName` in this process shares; kept while a handle uses it.
std::shared_ptr<Gate> GateFor(const std::u16string& kernelName) {
  static std::mutex lock;
  static auto* gates = new std::map<std::u16string, std::weak_ptr<Gate>>();  // used until exit
  std::lock_guard<std::mutex> guard(lock);
  std::shared_ptr<Gate> gate = (*gates)[kernelName].lock();
  if (!gate) {
    gate = std::make_shared<Gate>();
    (*gates)[kernelName] = gate;
  }
  return gate->valid() ? gate : nullptr;
}

}  // namespace

struct NamedSemaphore::Impl {
  HANDLE handle = nullptr;
  std::shared_ptr<Gate> gate;
  std::atomic<int> held{0};  // times taken through this handle and not yet released

  ~Impl() {
    if (handle != nullptr) ::CloseHandle(handle);
  }
};

NamedSemaphore::NamedSemaphore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NamedSemaphore::~NamedSemaphore() {
  // Only the owning thread can release the mutex; on any other thread it is released as
  // abandoned when its owner ends.
  for (int held = impl_->held.exchange(0); held > 0; --held) {
    ::ReleaseMutex(impl_->handle);
    impl_->gate->Leave();
  }
}

std::unique_ptr<NamedSemaphore> NamedSemaphore::Create(std::u16string_view name,
                                                       std::int32_t initialCount,
                                                       std::int32_t maximumCount) {
  const std::u16string kernelName = NamedObjectKernelName(name);
  if (maximumCount != 1 || initialCount < 0 || initialCount > 1 || kernelName.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->gate = GateFor(kernelName);
  if (!impl->gate) return nullptr;  // GetLastError tells why
  // A new object created with count 0 is held by its creator; the gate is free then, as no
  // other handle of the name exists.
  const bool takeAtOnce = initialCount == 0 && impl->gate->Enter(0) == WAIT_OBJECT_0;
  impl->handle = ::CreateMutexW(nullptr, takeAtOnce ? TRUE : FALSE,
                                reinterpret_cast<const wchar_t*>(kernelName.c_str()));
  const std::uint32_t status = ::GetLastError();
  const bool existed = status == ERROR_ALREADY_EXISTS;
  if (takeAtOnce && (impl->handle == nullptr || existed)) impl->gate->Leave();
  if (impl->handle == nullptr) return nullptr;  // ERROR_INVALID_HANDLE: another type's name
  if (takeAtOnce && !existed) impl->held = 1;
  std::unique_ptr<NamedSemaphore> semaphore(new NamedSemaphore(std::move(impl)));
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return semaphore;
}

std::unique_ptr<NamedSemaphore> NamedSemaphore::Open(std::u16string_view name) {
  const std::u16string kernelName = NamedObjectKernelName(name);
  if (kernelName.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->handle = ::OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE,
                              reinterpret_cast<const wchar_t*>(kernelName.c_str()));
  if (impl->handle == nullptr) return nullptr;  // ERROR_FILE_NOT_FOUND when there is none
  impl->gate = GateFor(kernelName);
  if (!impl->gate) return nullptr;
  return std::unique_ptr<NamedSemaphore>(new NamedSemaphore(std::move(impl)));
}

WaitResult NamedSemaphore::Wait(std::uint32_t timeoutMs) {
  const std::uint64_t start = ::GetTickCount64();
  switch (impl_->gate->Enter(timeoutMs)) {
    case WAIT_OBJECT_0:
      break;
    case WAIT_TIMEOUT:
      return WaitResult::kTimeout;
    default:
      return WaitResult::kFailed;
  }
  DWORD left = timeoutMs;
  if (timeoutMs != kInfinite) {
    const std::uint64_t spent = ::GetTickCount64() - start;
    left = spent >= timeoutMs ? 0 : static_cast<DWORD>(timeoutMs - spent);
  }
  switch (::WaitForSingleObject(impl_->handle, left)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // its holder ended while holding it: the lock is ours now
      ++impl_->held;
      return WaitResult::kSignalled;
    case WAIT_TIMEOUT:
      impl_->gate->Leave();
      return WaitResult::kTimeout;
    default:
      impl_->gate->Leave();
      return WaitResult::kFailed;
  }
}

bool NamedSemaphore::Release() {
  for (int held = impl_->held.load();;) {
    if (held <= 0) {
      SetLastError(ERROR_TOO_MANY_POSTS);  // as releasing a semaphore above its maximum
      return false;
    }
    if (impl_->held.compare_exchange_weak(held, held - 1)) break;
  }
  if (!::ReleaseMutex(impl_->handle)) {  // ERROR_NOT_OWNER: taken on another thread
    ++impl_->held;
    return false;
  }
  impl_->gate->Leave();
  return true;
}

}  // namespace qm::platform
