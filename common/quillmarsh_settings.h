// CQMGEQuillmarshSettings: root of the settings classes (CQMGELibSettings, CQMSRVSinkSettings).
// No data; its one virtual operation is the destructor.
#pragma once

class CQMGEQuillmarshSettings {
 public:
  CQMGEQuillmarshSettings() = default;
  virtual ~CQMGEQuillmarshSettings() = default;
  CQMGEQuillmarshSettings(const CQMGEQuillmarshSettings&) = delete;
  CQMGEQuillmarshSettings& operator=(const CQMGEQuillmarshSettings&) = delete;
};
