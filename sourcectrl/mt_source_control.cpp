#include "sourcectrl/mt_source_control.h"

#include "common/log_writer.h"
#include "common/registry_functions.h"
#include "platform/process/last_error.h"

namespace pf = qm::platform;

int32_t CQMSRVMTSourceControl::StartSourceProcess() {
  CQMGELogWriter* log = CQMGELogWriter::GetInstance();
  CQMGERegistryKey key(RegistryKey().c_str());
  std::u16string executable;
  if (!ReadRegistryString(u"Executable", executable, key.Get())) {
    log->LogFormat(LogLevel::Error,
                   u"CQMSRVMTSourceControl::StartSourceProcess. Unable to get executable name from "
                   u"registry");
    return 0;
  }
  std::u16string folder;
  if (!ReadRegistryString(u"ExecutableDir", folder, key.Get())) {
    log->LogFormat(LogLevel::Error,
                   u"CQMSRVMTSourceControl::StartSourceProcess. Unable to get executable directory "
                   u"from registry");
    return 0;
  }
  log->LogFormat(LogLevel::Info,
                 u"Info. CQMSRVMTSourceControl::StartSourceProcess. Starting MyTheatre with the "
                 u"following parameters: exe (%s), dir (%s)",
                 executable, folder);
  if (!pf::CreateProcess(executable, u"", folder, nullptr)) {
    log->LogFormat(
        LogLevel::Error,
        u"CQMSRVMTSourceControl::StartSourceProcess. Createprocess has failed with error "
        u"(%d)",
        pf::GetLastError());
    return 0;
  }
  log->LogFormat(LogLevel::Info,
                 u"Info. CQMSRVMTSourceControl::StartSourceProcess. MyTheatre process was started");
  return 1;
}

uint32_t CQMSRVMTSourceControl::ReadTimeout(const char16_t* valueName) {
  CQMGERegistryKey key(RegistryKey().c_str());
  return ReadTimeoutSetting(valueName, SecondsToMilliseconds(kDefaultTimeoutSeconds), key.Get());
}

uint32_t CQMSRVMTSourceControl::GetShutdownTimeout() { return ReadTimeout(u"ShutdownTimeout"); }

uint32_t CQMSRVMTSourceControl::GetStartupTimeout() { return ReadTimeout(u"StartupTimeout"); }
