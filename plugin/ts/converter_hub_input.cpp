#include "plugin/ts/converter_hub_input.h"

#include "plugin/core/source_control_base.h"
#include "plugin/ts/bda_converter.h"
#include "plugin/ts/ts_process_routines.h"

CQMTSConverterHubInput::~CQMTSConverterHubInput() { Disconnect(); }

void CQMTSConverterHubInput::Connect(Feed feed, CQMTSBDAConverter* converter) {
  if (hub_ == nullptr) return;
  if (feed == Feed::kTelevision) {
    psFilter_ = hub_->SetPSFilter(&CQMTSBDAConverter::ProcessPS, converter);
    tsFilter_ = hub_->SetTSFilter(&CQMTSBDAConverter::ProcessTS, converter, kTelevisionFilterValue);
  } else {
    tsFilter_ = hub_->SetTSFilter(&CQMTSBDAConverter::ProcessTS, converter, kRadioFilterValue);
  }
  sectionFilter_ = hub_->SetSectionFilter(kPidEIT, &CQMTSBDAConverter::ProcessEIT, converter);
}

void CQMTSConverterHubInput::Disconnect() {
  if (hub_ != nullptr) {
    if (sectionFilter_ >= 0) hub_->RemoveSectionFilter(sectionFilter_);
    if (tsFilter_ >= 0) hub_->RemoveTSFilter(tsFilter_);
    if (psFilter_ >= 0) hub_->RemovePSFilter(psFilter_);
  }
  sectionFilter_ = -1;
  tsFilter_ = -1;
  psFilter_ = -1;
}
