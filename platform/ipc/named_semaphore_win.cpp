// Named count-1 semaphore through CreateSemaphoreW/OpenSemaphoreW (named_semaphore.h). Windows
// destroys it with its last handle. A holder that dies while holding it does not give the count
// back: the semaphore stays taken while any other handle keeps it alive.
#include <atomic>

#include "platform/win32.h"
// The layer's names after <windows.h> (win32.h).
#include "platform/ipc/named_object_name.h"
#include "platform/ipc/named_semaphore.h"
#include "platform/process/last_error.h"

namespace qm::platform {

struct NamedSemaphore::Impl {
  HANDLE handle = nullptr;
  std::atomic<int> held{0};  // counts taken through this handle and not yet released

  ~Impl() {
    if (handle != nullptr) ::CloseHandle(handle);
  }
};

NamedSemaphore::NamedSemaphore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NamedSemaphore::~NamedSemaphore() {
  // CloseHandle alone would keep a held count taken for every other handle.
  for (int held = impl_->held.exchange(0); held > 0; --held) {
    ::ReleaseSemaphore(impl_->handle, 1, nullptr);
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
  impl->handle = ::CreateSemaphoreW(nullptr, initialCount, maximumCount,
                                    reinterpret_cast<const wchar_t*>(kernelName.c_str()));
  if (impl->handle == nullptr) return nullptr;  // GetLastError tells why
  const std::uint32_t status = ::GetLastError();
  // A new object created with count 0 is held by its creator (its handle releases it).
  if (status != ERROR_ALREADY_EXISTS && initialCount == 0) impl->held = 1;
  std::unique_ptr<NamedSemaphore> semaphore(new NamedSemaphore(std::move(impl)));
  SetLastError(status == ERROR_ALREADY_EXISTS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return semaphore;
}

std::unique_ptr<NamedSemaphore> NamedSemaphore::Open(std::u16string_view name) {
  const std::u16string kernelName = NamedObjectKernelName(name);
  if (kernelName.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->handle = ::OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE,
                                  reinterpret_cast<const wchar_t*>(kernelName.c_str()));
  if (impl->handle == nullptr) return nullptr;  // ERROR_FILE_NOT_FOUND when there is none
  return std::unique_ptr<NamedSemaphore>(new NamedSemaphore(std::move(impl)));
}

WaitResult NamedSemaphore::Wait(std::uint32_t timeoutMs) {
  switch (::WaitForSingleObject(impl_->handle, timeoutMs)) {
    case WAIT_OBJECT_0:
      ++impl_->held;
      return WaitResult::kSignalled;
    case WAIT_TIMEOUT:
      return WaitResult::kTimeout;
    default:
      return WaitResult::kFailed;
  }
}

bool NamedSemaphore::Release() {
  if (!::ReleaseSemaphore(impl_->handle, 1, nullptr)) return false;  // ERROR_TOO_MANY_POSTS
  for (int held = impl_->held.load(); held > 0;) {
    if (impl_->held.compare_exchange_weak(held, held - 1)) break;
  }
  return true;
}

}  // namespace qm::platform
