// A loadable module for the module tests of platform_process_test. It links the layer itself,
// as a sink does: on Windows a copy of its own, so the global memory blocks cross a real module
// boundary.
#include "platform/process/global_alloc.h"

#ifdef _WIN32
#define QM_SYS_TEST_EXPORT extern "C" __declspec(dllexport)
#else
#define QM_SYS_TEST_EXPORT extern "C" __attribute__((visibility("default")))
#endif

QM_SYS_TEST_EXPORT int QmSysTestModuleAnswer() { return 42; }

// A zeroed block of the module's, for the host to free.
QM_SYS_TEST_EXPORT void* QmSysTestModuleAlloc(unsigned bytes) {
  return qm::platform::GlobalAlloc(qm::platform::GPTR, bytes);
}

// Frees a block the host allocated; null on success.
QM_SYS_TEST_EXPORT void* QmSysTestModuleFree(void* block) {
  return qm::platform::GlobalFree(block);
}
