// QuillPlugin's entry: the four exports MyTheatre calls and the library's attach and detach.
// Attach (at load): settings, then the log writer, then the log file thread at below-normal
// priority. Detach (at unload): the log file thread is stopped (2 s, then abandoned) before
// static destruction destroys the log writer, which therefore never dies under a running thread.
//
// An abandoned thread must never run code that dlclose has unmapped, and by the time detach runs
// the unmapping can no longer be stopped. So DVBPLGClose, the host's last call before it frees
// the library, gives a log file thread stuck in the file system or the debugger output 2 s to
// come out, and otherwise pins the library in memory: the host's free then unloads nothing, and
// detach runs at process exit. A thread that got stuck after that check (or a host that frees
// the library without DVBPLGClose) is waited for at detach rather than abandoned, unless the
// process is exiting anyway.
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/log_file_thread.h"
#include "common/log_writer.h"
#include "common/mt_settings.h"
#include "platform/ipc/message_window.h"
#include "platform/process/module.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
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
bool g_Pinned = false;  // set once, by DVBPLGClose on the host's thread

__attribute__((constructor)) void ProcessAttach() {
  CQMMTSettings& settings = PluginSettings();
  const std::u16string path = settings.LogFilePath;
  const int32_t level = settings.LogLevel;
  CQMGELogWriter* writer = CQMGELogWriter::GetInstance();
  g_LogFileThread = new CQMGELogFileThread(path, level, writer);
  g_LogFileThread->Start();
  // A registry file that could not be read leaves every setting at its default; the platform
  // has said so on standard error, and the log says it too.
  const std::string registryProblem = qm::platform::RegistrySetupProblem();
  if (!registryProblem.empty()) {
    writer->LogFormat(LogLevel::Error, u"Error. QuillPlugin::ProcessAttach. %s",
                      qm::platform::Utf8ToUtf16(registryProblem));
  }
}

__attribute__((destructor)) void ProcessDetach() {
  if (g_LogFileThread == nullptr) return;
  // Abandoning while the library is about to be unmapped would crash the host when the thread
  // wakes; then waiting is the only safe answer left.
  g_LogFileThread->Stop(CQMGELogFileThread::kDefaultStopTimeoutMs,
                        g_Pinned || qm::platform::IsProcessExiting());
  delete g_LogFileThread;
  g_LogFileThread = nullptr;
}

// Keeps this library mapped when its log file thread is stuck and might outlive the unload.
void PinIfLogFileThreadIsStuck() {
  if (g_LogFileThread == nullptr || g_Pinned ||
      g_LogFileThread->WaitWhileBlocked(CQMGELogFileThread::kDefaultStopTimeoutMs)) {
    return;
  }
  g_Pinned = qm::platform::PinModuleContaining(reinterpret_cast<const void*>(&ProcessDetach));
  std::fprintf(stderr,
               "quillmarsh: the log file thread is stuck in the file system; the plug-in %s\n",
               g_Pinned ? "stays loaded until the host exits" : "could not be kept loaded");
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
  PinIfLogFileThreadIsStuck();
  return 1;
}

}  // extern "C"
