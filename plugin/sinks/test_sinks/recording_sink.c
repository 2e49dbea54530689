/* A sink for the host's tests, written in C against include/quillmarsh/ only. Every call the
 * host makes is reported to the test program's recorder; the events carry
 * the sink's registry key (null before Init) so one test can tell several sinks apart.
 * Each QMSRV_DLLGetSinkControl returns a new object, so several sinks may share the library.
 * Build variants: QM_TEST_SINK_RETURNS_NULL (no control interface), QM_TEST_SINK_NO_ENTRY (no
 * QMSRV_DLLGetSinkControl export), QM_TEST_SINK_NO_RELEASE (no QMSRV_DLLReleaseSinkControl
 * export; its one object is static, since nobody could free it). */
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>

#include "quillmarsh/sink.h"

/* The test program's recorder: its address, in hexadecimal, in the environment variable
 * QM_TEST_SINK_RECORDER, which the program sets before it loads any sink. A library cannot
 * import from the program that loads it on Windows, so the address travels this way on both
 * systems. Without the variable nothing is recorded. */
typedef void (*Recorder)(const QM_WCHAR* key, const char* event, intptr_t value);

static void Record(const QM_WCHAR* key, const char* event, intptr_t value) {
  const char* address = getenv("QM_TEST_SINK_RECORDER");
  if (address == NULL) return;
  Recorder recorder = (Recorder)(uintptr_t)strtoull(address, NULL, 16);
  if (recorder != NULL) recorder(key, event, value);
}

static atomic_uint g_checksum;

enum { kCreated = 0, kStarted = 1, kStopped = 2 };

typedef struct RecordingSink {
  IQMSRVSinkControl control; /* first: the interface pointer is the object */
  const QM_WCHAR* key;
  atomic_int state;
} RecordingSink;

static RecordingSink* Self(IQMSRVSinkControl* self) { return (RecordingSink*)self; }

static int32_t QM_STDCALL SinkInit(IQMSRVSinkControl* self, IQMSRVSinkInitInfo* info) {
  Self(self)->key = info->lpVtbl->GetSinkRegistryKey(info);
  Record(Self(self)->key, "init", (intptr_t)info);
  return 1;
}

static int32_t QM_STDCALL SinkTerm(IQMSRVSinkControl* self) {
  Record(Self(self)->key, "term", 0);
  return 1;
}

static int32_t QM_STDCALL SinkStart(IQMSRVSinkControl* self, IQMSRVSinkHostTunerControl* tuner) {
  Record(Self(self)->key, "start", (intptr_t)tuner);
  atomic_store(&Self(self)->state, kStarted);
  return 1;
}

static int32_t QM_STDCALL SinkStop(IQMSRVSinkControl* self) {
  atomic_store(&Self(self)->state, kStopped);
  Record(Self(self)->key, "stop", 0);
  return 1;
}

static int32_t QM_STDCALL SinkOnChannelChanged(IQMSRVSinkControl* self, int32_t frequency) {
  Record(Self(self)->key, "channel", frequency);
  return 1;
}

/* Reads every byte (a sanitizer sees a stale buffer) and reports data outside Start..Stop. */
static int32_t QM_STDCALL SinkOnTSData(IQMSRVSinkControl* self, const uint8_t* data,
                                       int32_t length) {
  unsigned sum = 0;
  for (int32_t i = 0; i < length; ++i) sum += data[i];
  atomic_fetch_add_explicit(&g_checksum, sum, memory_order_relaxed);
  Record(Self(self)->key, atomic_load(&Self(self)->state) == kStarted ? "ts" : "ts-outside",
         length);
  return 1;
}

/* Unused by the variant that returns null. */
__attribute__((unused)) static const IQMSRVSinkControlVtbl kTable = {
    SinkInit, SinkTerm, SinkStart, SinkStop, SinkOnChannelChanged, SinkOnTSData};

#ifndef QM_TEST_SINK_NO_ENTRY
QM_EXPORT IQMSRVSinkControl* QM_STDCALL QMSRV_DLLGetSinkControl(void) {
  Record(NULL, "get", 0);
#if defined(QM_TEST_SINK_RETURNS_NULL)
  return NULL;
#elif defined(QM_TEST_SINK_NO_RELEASE)
  static RecordingSink sink;
  sink.control.lpVtbl = &kTable;
  atomic_init(&sink.state, kCreated);
  return &sink.control;
#else
  RecordingSink* sink = (RecordingSink*)calloc(1, sizeof(RecordingSink));
  if (sink == NULL) return NULL;
  sink->control.lpVtbl = &kTable;
  atomic_init(&sink->state, kCreated);
  return &sink->control;
#endif
}
#endif

#ifndef QM_TEST_SINK_NO_RELEASE
QM_EXPORT void QM_STDCALL QMSRV_DLLReleaseSinkControl(IQMSRVSinkControl* control) {
  Record(control != NULL ? Self(control)->key : NULL, "release", (intptr_t)control);
  free(control);
}
#endif

__attribute__((destructor)) static void OnUnload(void) { Record(NULL, "unload", 0); }
