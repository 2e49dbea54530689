// CQMTSEPGParserAssembly: the EIT schedule parser (CQMTSEPGParser) as the EPG processor's
// assembly. The EIT processor thread feeds the parser; when a section completes a service, the
// service is looked up there, on the parser's own thread, and remembered by its key, so that the
// EPG parser thread reaches the completed service without touching the parser's service list.
// Threads: as IQMTSEPGAssembly; the map of completed services has its own short lock.
#pragma once

#include <map>
#include <mutex>
#include <tuple>

#include "plugin/epg/epg_assembly.h"
#include "plugin/epg/epg_parser.h"

class CQMTSEPGParserAssembly : public IQMTSEPGAssembly {
 public:
  int32_t AddSection(const uint8_t* section, int32_t length) override;
  bool IsCompleted() override;
  std::optional<std::u16string> GetEPGData(const EPGServiceKey& key, const EPGServiceInfo& info,
                                           const std::atomic<int32_t>& stop) override;
  void Reset() override;

 private:
  using KeyTuple = std::tuple<uint16_t, uint16_t, uint16_t>;
  CQMTSEPGParser parser_;
  std::mutex completedLock_;
  std::map<KeyTuple, const CQMTSEPGSeenService*> completed_;
};
