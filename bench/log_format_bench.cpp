// Cost of one LogFormat call while two threads log at full speed: logging only moves a record
// between two lists and formats into it, it never waits for the log file thread.
#include <benchmark/benchmark.h>

#include "common/log_writer.h"

namespace {

void BM_LogFormat(benchmark::State& state) {
  CQMGELogWriter* log = CQMGELogWriter::GetInstance();
  int32_t i = 0;
  for (auto _ : state) {
    log->LogFormat(LogLevel::Error, u"Error. CQMTSBench::Run. Buffer %d dropped (%s)", i++,
                   u"busy");
  }
  // A reader drains the queue now and then, as the log file thread would.
  if (state.thread_index() == 0) {
    LogRecord r;
    while (log->PopMessage(&r)) {
    }
  }
}
BENCHMARK(BM_LogFormat)->Threads(1)->Threads(2)->UseRealTime();

void BM_LogInterface(benchmark::State& state) {
  IQMSRVLogging* log = CQMGELogWriter::GetInstance();
  for (auto _ : state)
    log->lpVtbl->Log(log, QM_LOG_WARNING, u"Warning. Sink::OnTSData. Late packet");
}
BENCHMARK(BM_LogInterface)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
