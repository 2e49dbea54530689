// The two exports of QuillSourceCtrl. At most one source control object exists per process.
#include <mutex>
#include <new>

#include "sourcectrl/mt_source_control.h"

namespace {

// Guards the instance pointer between callers of the exports on different threads.
std::mutex g_instanceLock;
CQMSRVMTSourceControl* g_instance = nullptr;

}  // namespace

QM_EXTERN_C QM_EXPORT IQMSRVSourceControl* QM_STDCALL QMSRV_DLLGetSourceControl() {
  std::lock_guard<std::mutex> lock(g_instanceLock);
  if (g_instance != nullptr) return nullptr;
  g_instance = new (std::nothrow) CQMSRVMTSourceControl();
  return g_instance != nullptr ? g_instance->Interface() : nullptr;
}

QM_EXTERN_C QM_EXPORT void QM_STDCALL QMSRV_DLLReleaseSourceControl(IQMSRVSourceControl*) {
  std::lock_guard<std::mutex> lock(g_instanceLock);
  delete g_instance;
  g_instance = nullptr;
}
