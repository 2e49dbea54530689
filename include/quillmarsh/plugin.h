/* The four exports of a MyTheatre plug-in and the host information record.
 * C-compatible; the host calls the exports on its own (window) thread. */
#ifndef QUILLMARSH_PLUGIN_H
#define QUILLMARSH_PLUGIN_H

#include <stddef.h>

#include "quillmarsh/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QM_HOST_INFO_NAME_SIZE 100

/* Filled by DVBPLGGetInfo; little-endian. */
typedef struct QMHostInfoRecord {
  int32_t version;                   /* 100 */
  int32_t reserved1;                 /* 0 */
  int32_t reserved2;                 /* 0 */
  char name[QM_HOST_INFO_NAME_SIZE]; /* display name, 8-bit, NUL-terminated */
} QMHostInfoRecord;

/* The window handle is pointer-sized here (32-bit on Windows). */
typedef int32_t(QM_STDCALL* DVBPLGInitFn)(uintptr_t reserved, uintptr_t hostWindow,
                                          uintptr_t reserved2);
typedef int32_t(QM_STDCALL* DVBPLGCallFn)(uintptr_t a, uintptr_t b);
typedef int32_t(QM_STDCALL* DVBPLGGetInfoFn)(QMHostInfoRecord* info);
typedef int32_t(QM_STDCALL* DVBPLGCloseFn)(uintptr_t reserved);

#ifdef __cplusplus
static_assert(offsetof(QMHostInfoRecord, version) == 0, "host info layout");
static_assert(offsetof(QMHostInfoRecord, reserved1) == 4, "host info layout");
static_assert(offsetof(QMHostInfoRecord, reserved2) == 8, "host info layout");
static_assert(offsetof(QMHostInfoRecord, name) == 12, "host info layout");
static_assert(sizeof(QMHostInfoRecord) == 112, "host info size");
}
#endif

#endif
