// QuillPlugin's entry: the four exports MyTheatre calls and the library's attach and detach.
// Attach (at load): settings, then the log writer, then the library pins itself in memory, then
// the log file thread starts at below-normal priority. Detach: the log file thread is stopped
// (2 s, then abandoned) before static destruction destroys the log writer, which therefore never
// dies under a running thread.
//
// The log file thread (and, after DVBPLGInit, the workers of the tuner handler) may outlive a
// host's free of the library: a thread stuck in the file system cannot be stopped, and a host may
// free the library without DVBPLGClose. Such a thread must never run unmapped code, and the free
// must not wait for it either. So the library is pinned before its first thread starts: the
// host's free unloads nothing, and detach runs when the process exits. Detach is an exit handler
// registered after the log writer exists: exit handlers run in reverse order of registration and
// before any library destructor, so it runs before the writer's destructor, at exit as well as
// at an unload (should the pin have failed).
//
// On Windows attach and detach run inside DllMain, under the loader lock, where waiting for a
// thread can deadlock (a thread that ends needs that lock for its own detach). There the log
// file thread is stopped in DVBPLGClose, which runs on the host's thread outside the lock, and
// detach only abandons a thread that still runs: at process exit Windows has ended every other
// thread before detach, and the pin keeps a host's free from unmapping a running thread's code.
#include <cstdio>
#include <cstdlib>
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

#ifdef _WIN32
constexpr bool kDetachHoldsLoaderLock = true;
#else
constexpr bool kDetachHoldsLoaderLock = false;
#endif

CQMGELogFileThread* g_LogFileThread = nullptr;
bool g_Pinned = false;  // set once, at attach

// A registry file rewritten while the host runs is read again at the next request; a bad line
// in it is said on standard error by the platform, and here in the log as well.
void LogRegistryProblem(const std::string& problem) {
  CQMGELogWriter::GetInstance()->LogFormat(LogLevel::Error, u"Error. QuillPlugin::ReadRegistry. %s",
                                           qm::platform::Utf8ToUtf16(problem));
}

// Stops the log file thread (2 s, then abandoned) and frees its context; the writer's queued
// lines are written before a thread that ends in time ends.
void StopLogFileThread() {
  if (g_LogFileThread == nullptr) return;
  g_LogFileThread->Stop(CQMGELogFileThread::kDefaultStopTimeoutMs, true);
  delete g_LogFileThread;
  g_LogFileThread = nullptr;
}

void ProcessDetach() {
  qm::platform::SetRegistryProblemListener(nullptr);
  if (g_LogFileThread == nullptr) return;
  if (kDetachHoldsLoaderLock) {
    g_LogFileThread->Stop(0, true);
  } else {
    // Abandoning while the library is about to be unmapped would crash the host when the thread
    // wakes; then waiting is the only safe answer left.
    g_LogFileThread->Stop(CQMGELogFileThread::kDefaultStopTimeoutMs,
                          g_Pinned || qm::platform::IsProcessExiting());
  }
  delete g_LogFileThread;
  g_LogFileThread = nullptr;
}

__attribute__((constructor)) void ProcessAttach() {
  CQMMTSettings& settings = PluginSettings();
  const std::u16string path = settings.LogFilePath;
  const int32_t level = settings.LogLevel;
  CQMGELogWriter* writer = CQMGELogWriter::GetInstance();
  g_Pinned = qm::platform::PinModuleContaining(reinterpret_cast<const void*>(&ProcessAttach));
  if (!g_Pinned) {
    const std::string problem = "the plug-in cannot keep itself loaded (" +
                                qm::platform::LastModuleError() +
                                "); an unload waits for its log file thread";
    std::fprintf(stderr, "quillmarsh: %s\n", problem.c_str());
    writer->LogFormat(LogLevel::Error, u"Error. QuillPlugin::ProcessAttach. %s",
                      qm::platform::Utf8ToUtf16(problem));
  }
  // An atexit handler of a library belongs to it: it runs at the library's unload or at exit,
  // whichever comes first, and always before the writer's destructor registered above.
  std::atexit(ProcessDetach);
  g_LogFileThread = new CQMGELogFileThread(path, level, writer);
  g_LogFileThread->Start();
  // A registry file that could not be read leaves every setting at its default; the platform
  // has said so on standard error, and the log says it too.
  const std::string registryProblem = qm::platform::RegistrySetupProblem();
  if (!registryProblem.empty()) {
    writer->LogFormat(LogLevel::Error, u"Error. QuillPlugin::ProcessAttach. %s",
                      qm::platform::Utf8ToUtf16(registryProblem));
  }
  qm::platform::SetRegistryProblemListener(LogRegistryProblem);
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
  // Lines logged after this point stay queued in the writer.
  if (kDetachHoldsLoaderLock) StopLogFileThread();
  return 1;
}

}  // extern "C"
