// The exported DVBCore functions of the stand-in host; all work is in DVBCoreControl.
#include "host/dvbcore/dvbcore_control.h"

using qm::host::DVBCoreControl;

extern "C" {

// The last three arguments are ignored; only the kind or PID, the callback and the count reach the
// filter table. A return of 0 means that no filter was added.
QM_EXPORT uint32_t QM_STDCALL DVBAddFilter(uint32_t kindOrPid, DVBFilterCallback callback,
                                           uint32_t count, uint32_t, uint32_t, uint32_t) {
  return DVBCoreControl::Instance().AddFilter(kindOrPid, callback, count);
}

// Can block while another thread is inside this filter's callback, so the caller must not hold a
// lock which that callback needs.
QM_EXPORT int32_t QM_STDCALL DVBDelFilter(uint32_t handle) {
  return DVBCoreControl::Instance().DelFilter(handle);
}

QM_EXPORT int32_t QM_STDCALL DVBParams(void* buffer, uint32_t request) {
  return DVBCoreControl::Instance().Params(buffer, request);
}

QM_EXPORT int32_t QM_STDCALL DVBSendFltMsg(uint32_t target, uint32_t message, uint32_t param) {
  return DVBCoreControl::Instance().SendFltMsg(target, message, param);
}

}  // extern "C"
