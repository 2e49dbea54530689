/* The 12-byte shared block through which the plug-in (in MyTheatre's process) and the source
 * control library (in the bridge service's process) meet. Every access happens under the named
 * semaphore QM_PRESENCE_SEMAPHORE_NAME (count 1, a cross-process lock). Little-endian. */
#ifndef QUILLMARSH_PRESENCE_BLOCK_H
#define QUILLMARSH_PRESENCE_BLOCK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QM_PRESENCE_SECTION_NAME u"Global\\QuillmarshFile"
#define QM_PRESENCE_SEMAPHORE_NAME u"Global\\QuillmarshSemaphore"

typedef struct PresenceBlock {
  uint32_t hostModule;    /* host program's module handle; 0 when no host is present */
  uint32_t hostProcessId; /* 0 when no host is present */
  uint32_t exitFlag;      /* nonzero asks the host to close */
} PresenceBlock;

#ifdef __cplusplus
static_assert(sizeof(PresenceBlock) == 12, "presence block size");
static_assert(offsetof(PresenceBlock, hostProcessId) == 4, "presence block layout");
static_assert(offsetof(PresenceBlock, exitFlag) == 8, "presence block layout");
}
#endif

#endif
