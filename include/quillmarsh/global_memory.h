/* Global memory blocks shared by every module of a process (GlobalAlloc/GlobalFree), exported
 * by libqmplatform with C linkage so that a sink plug-in built by any compiler frees what the
 * host allocated. flags: 0x0040 (GMEM_ZEROINIT, GPTR) zeroes the block. QMGlobalFree returns
 * null on success and accepts null. */
#ifndef QUILLMARSH_GLOBAL_MEMORY_H
#define QUILLMARSH_GLOBAL_MEMORY_H

#include <stddef.h>
#include <stdint.h>

#include "quillmarsh/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

QM_EXPORT void* QMGlobalAlloc(uint32_t flags, size_t bytes);
QM_EXPORT void* QMGlobalFree(void* block);

#ifdef __cplusplus
}
#endif

#endif
