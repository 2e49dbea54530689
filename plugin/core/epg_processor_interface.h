// IQMTSEPGProcessor: what the source adapter needs of the EPG processor of one scanned channel
// (the processor itself lives with the programme guide, above this folder). The plug-in's
// wiring hands the adapter a factory for it; without one, an attached guide handler gets no
// processing and ends by its own time limit.
// Threads: Start/Stop run under the adapter's EPG lock on the scan thread (or a channel
// change's thread); AddEPGSection on the host's section delivery thread, under the same lock
// taken without waiting.
#pragma once

#include <cstdint>
#include <memory>

class CQMMTSettings;
class CQMTSSourceEPGHandlerBase;

class IQMTSEPGProcessor {
 public:
  virtual ~IQMTSEPGProcessor() = default;
  // Starts the workers and the no-data timer; handler is not owned. Returns 1.
  virtual int32_t StartEPGProcessing(CQMTSSourceEPGHandlerBase* handler) = 0;
  // Stops the workers (bounded wait) and frees the queued sections. Returns 1.
  virtual int32_t StopEPGProcessing() = 0;
  // Queues a copy of one section; 1 when queued, 0 when dropped (the queue is full).
  virtual int32_t AddEPGSection(const uint8_t* section, int32_t length) = 0;
};

// Makes the processor of one channel; null when none can be made.
using QMTSEPGProcessorFactory = std::unique_ptr<IQMTSEPGProcessor> (*)(CQMMTSettings* settings);
