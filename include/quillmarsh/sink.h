/* The sink plug-in contract: what a sink library exports and the interfaces it and the host
 * (QuillPlugin) call on each other. C-compatible; COM-style interfaces: an object begins with a
 * pointer to its function table, every method takes the interface pointer first. The tables
 * hold the methods in the documented slot order from slot 1 (no destructor slots).
 * Strings are NUL-terminated UTF-16. Results are 32-bit ints.
 *
 * A sink's life: QMSRV_DLLGetSinkControl, Init, Start, any number of OnTSData and
 * OnChannelChanged calls interleaved with its own calls on the host, Stop, Term,
 * QMSRV_DLLReleaseSinkControl, unload. OnTSData gets whole 188-byte packets, at most 50 at a
 * time, and must not keep the pointer. The sink makes no host calls after its Stop returned. */
#ifndef QUILLMARSH_SINK_H
#define QUILLMARSH_SINK_H

#include <stddef.h>

#include "quillmarsh/abi.h"
#include "quillmarsh/global_memory.h" /* QMGlobalAlloc, QMGlobalFree */
#include "quillmarsh/logging.h"
#include "quillmarsh/tuning_params.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QM_SINK_MAX_TS_PACKETS 50
#define QM_SINK_CHANNEL_NAME_UNITS 256
#define QM_SINK_HOST_VERSION u"0.1.0.0"

typedef struct IQMSRVSinkInitInfo IQMSRVSinkInitInfo;
typedef struct IQMSRVSinkHostTunerControl IQMSRVSinkHostTunerControl;
typedef struct IQMSRVSinkControl IQMSRVSinkControl;

/* Handed to a sink at Init; the strings stay valid until the sink is released. */
typedef struct IQMSRVSinkInitInfoVtbl {
  const QM_WCHAR*(QM_STDCALL* GetHostVersion)(IQMSRVSinkInitInfo* self);
  const QM_WCHAR*(QM_STDCALL* GetSinkDirectory)(IQMSRVSinkInitInfo* self);
  const QM_WCHAR*(QM_STDCALL* GetSinkRegistryKey)(IQMSRVSinkInitInfo* self);
  IQMSRVLogging*(QM_STDCALL* GetLogWriter)(IQMSRVSinkInitInfo* self);
  int32_t(QM_STDCALL* GetChannelChangeTimeout)(IQMSRVSinkInitInfo* self);
} IQMSRVSinkInitInfoVtbl;
struct IQMSRVSinkInitInfo {
  const IQMSRVSinkInitInfoVtbl* lpVtbl;
};

/* Handed to a sink at Start. GetFrequencyList returns a block from QMGlobalAlloc holding *count
 * 32-bit frequencies (Hz); the sink frees it with QMGlobalFree. mappedOnly: only its low byte
 * is read. GetChannelParams fills a buffer of QM_SINK_CHANNEL_NAME_UNITS wide characters. */
typedef struct IQMSRVSinkHostTunerControlVtbl {
  int32_t(QM_STDCALL* ChangeChannel)(IQMSRVSinkHostTunerControl* self, const TuningParams* tuning);
  int32_t(QM_STDCALL* GetFrequencyList)(IQMSRVSinkHostTunerControl* self, void** list,
                                        int32_t* count, uint32_t mappedOnly);
  int32_t(QM_STDCALL* GetChannelParams)(IQMSRVSinkHostTunerControl* self, int32_t frequency,
                                        QM_WCHAR* name);
} IQMSRVSinkHostTunerControlVtbl;
struct IQMSRVSinkHostTunerControl {
  const IQMSRVSinkHostTunerControlVtbl* lpVtbl;
};

/* Implemented by the sink. */
typedef struct IQMSRVSinkControlVtbl {
  int32_t(QM_STDCALL* Init)(IQMSRVSinkControl* self, IQMSRVSinkInitInfo* info);
  int32_t(QM_STDCALL* Term)(IQMSRVSinkControl* self);
  int32_t(QM_STDCALL* Start)(IQMSRVSinkControl* self, IQMSRVSinkHostTunerControl* tuner);
  int32_t(QM_STDCALL* Stop)(IQMSRVSinkControl* self);
  int32_t(QM_STDCALL* OnChannelChanged)(IQMSRVSinkControl* self, int32_t frequency);
  int32_t(QM_STDCALL* OnTSData)(IQMSRVSinkControl* self, const uint8_t* data, int32_t length);
} IQMSRVSinkControlVtbl;
struct IQMSRVSinkControl {
  const IQMSRVSinkControlVtbl* lpVtbl;
};

/* The two exports of a sink library. */
typedef IQMSRVSinkControl*(QM_STDCALL* QMSRV_DLLGetSinkControlFn)(void);
typedef void(QM_STDCALL* QMSRV_DLLReleaseSinkControlFn)(IQMSRVSinkControl* control);

#define QM_GPTR 0x0040u

#ifdef __cplusplus
static_assert(sizeof(IQMSRVSinkInitInfoVtbl) == 5 * sizeof(void*), "five slots");
static_assert(sizeof(IQMSRVSinkHostTunerControlVtbl) == 3 * sizeof(void*), "three slots");
static_assert(sizeof(IQMSRVSinkControlVtbl) == 6 * sizeof(void*), "six slots");
}
#endif

#endif
