// The tuning control's start and stop: the converter is created here and handed, with the source
// adapter, to the process-wide tuner handler, which owns everything from then on.
#include "plugin/entry/tuning_control.h"

#include <new>

#include "plugin/core/source_my_theatre.h"
#include "plugin/epg/mt_epg_processor.h"
#include "plugin/ts/bda_converter.h"
#include "plugin/tuning/tuner_handler.h"

namespace {

// The process-wide tuner handler. Constructed at the first start, after the source adapter, so
// that at unload it is destroyed before the adapter: if DVBPLGClose never ran, its destructor
// still stops its threads and timer while the adapter they use is alive.
CQMTUTunerHandler& TunerHandler() {
  static CQMTUTunerHandler handler;
  return handler;
}

bool g_started = false;  // the host's thread only (DVBPLGInit / DVBPLGClose)

}  // namespace

void StartTuningControl(CQMTSSourceMyTheatre* source) {
  if (g_started) return;
  // The guide handler that the scan attaches gets an EPG processor per channel.
  CQMTSSourceMyTheatre::SetEPGProcessorFactory(CreateMTEPGProcessor);
  // A converter that cannot be allocated is handed on as null; the stream handler then logs
  // that channels cannot be streamed.
  CQMTSBDAConverter* converter = new (std::nothrow) CQMTSBDAConverter();
  TunerHandler().Init(source, converter);
  g_started = true;
}

void StopTuningControl() {
  if (!g_started) return;
  TunerHandler().Term();
  g_started = false;
}
