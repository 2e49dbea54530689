/* IQMSRVLogging: the common log, offered to code outside the system (sink plug-ins).
 * COM-style: the object begins with a pointer to its function table; every method takes the
 * interface pointer first. Log copies the text (cut to 1023 characters) into the log queue and
 * never blocks on file I/O; any thread may call it. */
#ifndef QUILLMARSH_LOGGING_H
#define QUILLMARSH_LOGGING_H

#include <stddef.h>

#include "quillmarsh/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Levels of a log line. Lines that begin "Error." or "Warning." go at level 1, "Info." lines at
 * level 2; a level-4 line is written whenever logging is enabled at all. The configured level
 * passes lines of that level or lower; 0 turns the log off. */
enum QMLogLevel { QM_LOG_ERROR = 1, QM_LOG_WARNING = 1, QM_LOG_INFO = 2, QM_LOG_ALWAYS = 4 };

typedef struct IQMSRVLogging IQMSRVLogging;

typedef struct IQMSRVLoggingVtbl {
  /* slot 0 */ int32_t(QM_STDCALL* Log)(IQMSRVLogging* self, int32_t level, const QM_WCHAR* text);
} IQMSRVLoggingVtbl;

struct IQMSRVLogging {
  const IQMSRVLoggingVtbl* lpVtbl;
};

#ifdef __cplusplus
static_assert(offsetof(IQMSRVLogging, lpVtbl) == 0, "function table first");
static_assert(sizeof(IQMSRVLoggingVtbl) == sizeof(void*), "one slot");
}
#endif

#endif
