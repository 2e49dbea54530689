/* The source control contract: what QuillSourceCtrl exports and the interfaces it and its caller
 * (a media-center bridge service) call on each other. C-compatible; COM-style interfaces: an
 * object begins with a pointer to its function table, every method takes the interface pointer
 * first. The tables hold the methods in the documented slot order from slot 1 (no destructor
 * slots). Strings are NUL-terminated UTF-16. Results are 32-bit ints: 1 success, 0 failure.
 *
 * A caller's session: QMSRV_DLLGetSourceControl, Init, any of StartSource, Stop, Restart,
 * StopSource, then Term and QMSRV_DLLReleaseSourceControl. Every operation runs on the caller's
 * thread (the library starts none); StartSource and the stops wait up to the time-outs of the
 * source's registry key. One instance per process at a time. */
#ifndef QUILLMARSH_SOURCE_CONTROL_H
#define QUILLMARSH_SOURCE_CONTROL_H

#include <stddef.h>

#include "quillmarsh/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The registry key a bridge service names for MyTheatre (below HKEY_LOCAL_MACHINE). */
#define QM_SOURCE_DEFAULT_REGISTRY_KEY u"SOFTWARE\\Quillmarsh\\Sources\\MyTheatre"

typedef struct IQMSRVSourceInitInfo IQMSRVSourceInitInfo;
typedef struct IQMSRVSourceControl IQMSRVSourceControl;

/* Implemented by the caller and handed to Init. The library calls only slots 2 and 3 and copies
 * their strings during Init. */
typedef struct IQMSRVSourceInitInfoVtbl {
  /* slot 1, not called by the library */
  const QM_WCHAR*(QM_STDCALL* GetHostVersion)(IQMSRVSourceInitInfo* self);
  /* slot 2: the first initialisation string, kept and not used further */
  const QM_WCHAR*(QM_STDCALL* GetInitString)(IQMSRVSourceInitInfo* self);
  /* slot 3: path below HKEY_LOCAL_MACHINE of the source's settings */
  const QM_WCHAR*(QM_STDCALL* GetRegistryKey)(IQMSRVSourceInitInfo* self);
} IQMSRVSourceInitInfoVtbl;
struct IQMSRVSourceInitInfo {
  const IQMSRVSourceInitInfoVtbl* lpVtbl;
};

/* Implemented by the library. */
typedef struct IQMSRVSourceControlVtbl {
  /* 1 */ int32_t(QM_STDCALL* Init)(IQMSRVSourceControl* self, IQMSRVSourceInitInfo* info);
  /* 2 */ int32_t(QM_STDCALL* Term)(IQMSRVSourceControl* self);
  /* 3: attach nonzero keeps a running source program, 0 restarts it */
  /* 3 */ int32_t(QM_STDCALL* StartSource)(IQMSRVSourceControl* self, int32_t attach);
  /* 4 */ int32_t(QM_STDCALL* Stop)(IQMSRVSourceControl* self);
  /* 5 */ int32_t(QM_STDCALL* Restart)(IQMSRVSourceControl* self);
  /* 6 */ int32_t(QM_STDCALL* StopSource)(IQMSRVSourceControl* self);
} IQMSRVSourceControlVtbl;
struct IQMSRVSourceControl {
  const IQMSRVSourceControlVtbl* lpVtbl;
};

/* The two exports of the library. The argument of the release is ignored. */
typedef IQMSRVSourceControl*(QM_STDCALL* QMSRV_DLLGetSourceControlFn)(void);
typedef void(QM_STDCALL* QMSRV_DLLReleaseSourceControlFn)(IQMSRVSourceControl* control);

#ifdef __cplusplus
static_assert(offsetof(IQMSRVSourceInitInfo, lpVtbl) == 0, "function table first");
static_assert(offsetof(IQMSRVSourceControl, lpVtbl) == 0, "function table first");
static_assert(sizeof(IQMSRVSourceInitInfoVtbl) == 3 * sizeof(void*), "three slots");
static_assert(offsetof(IQMSRVSourceInitInfoVtbl, GetRegistryKey) == 2 * sizeof(void*), "slot 3");
static_assert(sizeof(IQMSRVSourceControlVtbl) == 6 * sizeof(void*), "six slots");
static_assert(offsetof(IQMSRVSourceControlVtbl, StartSource) == 2 * sizeof(void*), "slot 3");
static_assert(offsetof(IQMSRVSourceControlVtbl, StopSource) == 5 * sizeof(void*), "slot 6");
}
#endif

#endif
