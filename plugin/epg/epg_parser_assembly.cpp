#include "plugin/epg/epg_parser_assembly.h"

namespace {

std::tuple<uint16_t, uint16_t, uint16_t> Tuple(const EPGServiceKey& k) {
  return {k.originalNetworkId, k.transportStreamId, k.serviceId};
}

}  // namespace

int32_t CQMTSEPGParserAssembly::AddSection(const uint8_t* section, int32_t length) {
  const int32_t result = parser_.AddSection(section, length);
  if (result == kServiceCompleted) {
    const EPGServiceKey key = CQMTSEPGParser::KeyOf(section);
    const CQMTSEPGSeenService* service = parser_.GetService(parser_.FindService(key));
    std::lock_guard<std::mutex> guard(completedLock_);
    completed_[Tuple(key)] = service;
  }
  return result;
}

bool CQMTSEPGParserAssembly::IsCompleted() {
  // Every service seen is complete only says something once the carousel has come round: before
  // that, a service whose sub-tables follow those already seen may still be on its way.
  return parser_.HasSeenARepetition() && parser_.IsCompleted() != 0;
}

std::optional<std::u16string> CQMTSEPGParserAssembly::GetEPGData(const EPGServiceKey& key,
                                                                 const EPGServiceInfo& info,
                                                                 const std::atomic<int32_t>& stop) {
  const CQMTSEPGSeenService* service = nullptr;
  {
    std::lock_guard<std::mutex> guard(completedLock_);
    const auto it = completed_.find(Tuple(key));
    if (it != completed_.end()) service = it->second;
  }
  if (service == nullptr) return std::nullopt;
  int32_t length = 0;
  std::unique_ptr<std::u16string> listing = service->GetEPGData(info, &length, &stop);
  if (!listing) return std::nullopt;
  return std::move(*listing);
}

void CQMTSEPGParserAssembly::Reset() {
  {
    std::lock_guard<std::mutex> guard(completedLock_);
    completed_.clear();
  }
  parser_.Reset();
}
