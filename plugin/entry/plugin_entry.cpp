// QuillPlugin's entry: the four exports MyTheatre calls and the library's attach and detach.
// Attach (at load): settings, then the log writer, then the log file thread at below-normal
// priority. Detach (at unload): the log file thread is stopped (2 s, then abandoned) before
// static destruction destroys the log writer, which therefore never dies under a running thread.
#include <cstring>
#include <memory>

#include "common/log_file_thread.h"
#include "common/log_writer.h"
#include "common/mt_settings.h"
#include "platform/message_window.h"
#include "plugin/core/plugin_settings.h"
#include "plugin/core/source_my_theatre.h"
#include "plugin/entry/tuning_control.h"
#include "quillmarsh/dvbcore.h"
#include "quillmarsh/plugin.h"

namespace {

constexpr int32_t kHostInfoVersion = 100;
constexpr char kDisplayName[] = "Quillmarsh";
static_assert(sizeof kDisplayName <= QM_HOST_INFO_NAME_SIZE);

CQMGELogFileThread* g_LogFileThread = nullptr;

__attribute__((constructor)) void ProcessAttach() {
  CQMMTSettings& settings = PluginSettings();
  const std::u16string path = settings.LogFilePath;
  const int32_t level = settings.LogLevel;
  g_LogFileThread = new CQMGELogFileThread(path, level, CQMGELogWriter::GetInstance());
  g_LogFileThread->Start();
}

__attribute__((destructor)) void ProcessDetach() {
  if (g_LogFileThread != nullptr) {
    g_LogFileThread->Stop(CQMGELogFileThread::kDefaultStopTimeoutMs);
    delete g_LogFileThread;
    g_LogFileThread = nullptr;
  }
}

}  // namespace

extern "C" {

QM_EXPORT int32_t QM_STDCALL DVBPLGInit(uintptr_t, uintptr_t hostWindow, uintptr_t) {
  qm::platform::PostMessage(static_cast<qm::platform::WindowHandle>(hostWindow),
                            QM_HOST_WINDOW_MESSAGE, QM_HOST_CMD_PLUGIN_STARTED, 0);
  CQMTSSourceMyTheatre* source = CQMTSSourceMyTheatre::GetInstance();
  source->Init(hostWindow);
  StartTuningControl(source);
  return 1;
}

QM_EXPORT int32_t QM_STDCALL DVBPLGCall(uintptr_t, uintptr_t) { return 1; }

QM_EXPORT int32_t QM_STDCALL DVBPLGGetInfo(QMHostInfoRecord* info) {
  if (info == nullptr) return 1;
  std::memset(info, 0, sizeof *info);
  info->version = kHostInfoVersion;
  std::memcpy(info->name, kDisplayName, sizeof kDisplayName);
  return 1;
}

QM_EXPORT int32_t QM_STDCALL DVBPLGClose(uintptr_t) {
  StopTuningControl();
  CQMTSSourceMyTheatre::GetInstance()->Close();
  return 1;
}

}  // extern "C"
