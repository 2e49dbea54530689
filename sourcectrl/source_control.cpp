#include "sourcectrl/source_control.h"

#include "common/log_writer.h"
#include "platform/process/last_error.h"
#include "platform/sync/thread.h"

namespace pf = qm::platform;

namespace {

CQMSRVSourceControl* Object(IQMSRVSourceControl* self) {
  return CQMSRVSourceControl::FromInterface(self);
}

int32_t QM_STDCALL InitThunk(IQMSRVSourceControl* self, IQMSRVSourceInitInfo* info) {
  return Object(self)->Init(info);
}
int32_t QM_STDCALL TermThunk(IQMSRVSourceControl* self) { return Object(self)->Term(); }
int32_t QM_STDCALL StartSourceThunk(IQMSRVSourceControl* self, int32_t attach) {
  return Object(self)->StartSource(attach);
}
int32_t QM_STDCALL StopThunk(IQMSRVSourceControl* self) { return Object(self)->Stop(); }
int32_t QM_STDCALL RestartThunk(IQMSRVSourceControl* self) { return Object(self)->Restart(); }
int32_t QM_STDCALL StopSourceThunk(IQMSRVSourceControl* self) { return Object(self)->StopSource(); }

constexpr IQMSRVSourceControlVtbl kSourceControlVtbl = {
    &InitThunk, &TermThunk, &StartSourceThunk, &StopThunk, &RestartThunk, &StopSourceThunk};

std::u16string CopyString(const QM_WCHAR* text) { return text ? std::u16string(text) : u""; }

}  // namespace

CQMSRVSourceControl::CQMSRVSourceControl() : interface_{{&kSourceControlVtbl}, this} {}

CQMSRVSourceControl::~CQMSRVSourceControl() = default;

CQMSRVSourceControl* CQMSRVSourceControl::FromInterface(IQMSRVSourceControl* control) {
  return reinterpret_cast<QMSRVSourceControlInterface*>(control)->object;
}

int32_t CQMSRVSourceControl::Init(IQMSRVSourceInitInfo* info) {
  if (info != nullptr && info->lpVtbl != nullptr) {
    initString_ = CopyString(info->lpVtbl->GetInitString(info));
    registryKey_ = CopyString(info->lpVtbl->GetRegistryKey(info));
  }
  QMLog(LogLevel::Info, u"Info. CQMSRVSourceControl::Init. Initializing the source control dll");
  semaphore_ = pf::NamedSemaphore::Open(QM_PRESENCE_SEMAPHORE_NAME);
  if (!semaphore_) semaphore_ = pf::NamedSemaphore::Create(QM_PRESENCE_SEMAPHORE_NAME, 1, 1);
  if (!semaphore_) QMLog(LogLevel::Error, u"CQMSRVSourceControl::Init. Cannot create semaphore");
  return 1;
}

int32_t CQMSRVSourceControl::Term() {
  semaphore_.reset();
  return 1;
}

// Without a semaphore (Init failed or Term ran) the block is used unguarded, as a failed wait on
// Windows would let it; the section then cannot be opened either, as both live in one folder.
bool CQMSRVSourceControl::TakeSemaphore() {
  return semaphore_ && semaphore_->Wait(pf::kInfinite) == pf::WaitResult::kSignalled;
}

void CQMSRVSourceControl::ReleaseSemaphore() {
  if (semaphore_) semaphore_->Release();
}

uint32_t CQMSRVSourceControl::OpenBlockLocked(const char16_t* mapFailure) {
  std::unique_ptr<pf::NamedSection> section = pf::NamedSection::Open(QM_PRESENCE_SECTION_NAME);
  if (!section) {
    const uint32_t error = pf::GetLastError();
    return error != 0 ? error : pf::ERROR_FILE_NOT_FOUND;
  }
  // The new handle is taken before the old one goes, so the block is never destroyed between.
  view_ = nullptr;
  section_ = std::move(section);
  view_ = static_cast<PresenceBlock*>(section_->MapView(sizeof(PresenceBlock)));
  if (view_ == nullptr) {
    // A block that cannot be mapped cannot be read: the source counts as not (yet) running.
    QMLog(LogLevel::Error, mapFailure, pf::GetLastError());
    section_.reset();
  }
  return 0;
}

uint32_t CQMSRVSourceControl::OpenHostProcessLocked() {
  process_.reset();
  const uint32_t processId = view_->hostProcessId;
  OwnedProcess process(pf::OpenProcess(processId));
  if (!process) return pf::GetLastError();
  // A block kept alive by another holder after its host died still names the dead host's id,
  // which a new, unrelated process may have got: only the publisher has the block mapped. The
  // check counts only while the opened process still runs (then the maps read were its own).
  if (!section_->IsMappedByProcess(processId) ||
      pf::WaitForProcess(process.get(), 0) != pf::WaitResult::kTimeout) {
    return pf::ERROR_INVALID_PARAMETER;  // as for an id that names no process
  }
  process_ = std::move(process);
  return 0;
}

void CQMSRVSourceControl::Detach() {
  const bool locked = TakeSemaphore();
  DetachLocked();
  if (locked) ReleaseSemaphore();
}

void CQMSRVSourceControl::DetachLocked() {
  process_.reset();
  if (view_ != nullptr) section_->UnmapView(const_cast<PresenceBlock*>(view_));
  view_ = nullptr;
  section_.reset();
}

int32_t CQMSRVSourceControl::AttachToRunningSource() {
  const bool locked = TakeSemaphore();
  const uint32_t openError = OpenBlockLocked(
      u"CQMSRVSourceControl::StartSource. MapViewOfFile returns error (%d). Source program "
      u"counts as not running");
  if (openError != 0) {
    QMLog(
        LogLevel::Error,
        u"CQMSRVSourceControl::StartSource. Initial OpenFileMapping returns error (%d). No source "
        u"running?",
        openError);
  } else if (view_ != nullptr) {
    if (const uint32_t error = OpenHostProcessLocked(); error != 0) {
      QMLog(LogLevel::Error, u"CQMSRVSourceControl::StartSource. OpenProcess error (%d)", error);
      // The block names a process that has ended (or never published it). Holding it would keep
      // the section alive, and the start that follows would take this stale block for the new
      // host's: release it, so the section goes with its last holder.
      DetachLocked();
    }
  }
  if (locked) ReleaseSemaphore();
  return IsSourceRunning();
}

uint32_t CQMSRVSourceControl::HostProcessId() const {
  return process_ ? qm::platform::GetProcessId(process_.get()) : 0;
}

int32_t CQMSRVSourceControl::StartSource(int32_t attach) {
  QMLog(LogLevel::Info,
        u"Info. CQMSRVSourceControl::StartSource. Checking whether source program is already "
        u"running");
  if (AttachToRunningSource()) {
    if (attach != 0) {
      QMLog(LogLevel::Info,
            u"Info. CQMSRVSourceControl::StartSource. Source program is already running. Attaching "
            u"to it.");
      return 1;
    }
    QMLog(LogLevel::Info,
          u"Info. CQMSRVSourceControl::StartSource. Source program is already running. Shutting it "
          u"down first");
    if (!StopSourceProgram()) {
      QMLog(LogLevel::Error,
            u"Error. CQMSRVSourceControl::StartSource. Unable to stop the running source program");
      return 0;
    }
    QMLog(LogLevel::Info,
          u"Info. CQMSRVSourceControl::StartSource. Source program is stopped. Starting it again");
    return StartSourceProgram();
  }
  QMLog(LogLevel::Info,
        u"Info. CQMSRVSourceControl::StartSource. No source program is already running. Starting "
        u"it...");
  return StartSourceProgram();
}

int32_t CQMSRVSourceControl::Stop() { return StopSource(); }

int32_t CQMSRVSourceControl::Restart() { return StartSource(0); }

int32_t CQMSRVSourceControl::StopSource() { return StopSourceProgram(); }

int32_t CQMSRVSourceControl::StartSourceProcess() { return 0; }

uint32_t CQMSRVSourceControl::GetShutdownTimeout() { return kDefaultTimeoutMs; }

uint32_t CQMSRVSourceControl::GetStartupTimeout() { return kDefaultTimeoutMs; }

int32_t CQMSRVSourceControl::IsSourceRunning() {
  if (view_ == nullptr || !process_) {
    QMLog(LogLevel::Info, u"Info. CQMSRVSourceControl::IsSourceRunning. FALSE");
    return 0;
  }
  if (pf::WaitForProcess(process_.get(), 1) == pf::WaitResult::kTimeout) {
    QMLog(LogLevel::Info, u"Info. CQMSRVSourceControl::IsSourceRunning. TRUE");
    return 1;
  }
  QMLog(LogLevel::Error,
        u"CQMSRVSourceControl::IsSourceRunning. Source is not running anymore. Cleaning source "
        u"information variables");
  Detach();
  return 0;
}

int32_t CQMSRVSourceControl::StopSourceProgram() {
  if (view_ == nullptr) return 1;
  QMLog(LogLevel::Info, u"Info. CQMSRVSourceControl::StopSourceProgram. Setting Exit program flag");
  const bool locked = TakeSemaphore();
  view_->exitFlag = 1;
  const uint32_t hostModule = view_->hostModule;
  if (locked) ReleaseSemaphore();
  QMLog(LogLevel::Info,
        u"Info. CQMSRVSourceControl::StopSourceProgram. Waiting for source program to exit");

  int32_t result = 1;
  bool exited = true;
  // Without a process handle there is nothing to wait on or terminate (the host ended before
  // it could be opened).
  if (hostModule != 0 && process_) {
    if (pf::WaitForProcess(process_.get(), GetShutdownTimeout()) == pf::WaitResult::kTimeout) {
      exited = false;
      QMLog(
          LogLevel::Error,
          u"CQMSRVSourceControl::StopSourceProgram. Timeout on waiting for source program to exit");
      if (pf::TerminateProcess(process_.get(), 0)) {
        // Termination completes asynchronously; until the process has ended its block is still
        // there and a start that follows would take it for the new program's.
        pf::WaitForProcess(process_.get(), kTerminationWaitMs);
        QMLog(LogLevel::Info,
              u"Info. CQMSRVSourceControl::StopSourceProgram. Source has been terminated");
      } else {
        QMLog(LogLevel::Error,
              u"CQMSRVSourceControl::StopSourceProgram. TerminateProcess failed (%d)",
              pf::GetLastError());
        result = 0;
      }
    }
  }
  if (exited)
    QMLog(LogLevel::Info,
          u"Info. CQMSRVSourceControl::StopSourceProgram. Source program has exited");
  Detach();
  return result;
}

int32_t CQMSRVSourceControl::StartSourceProgram() {
  if (StartSourceProcess() == 0) {
    QMLog(LogLevel::Error,
          u"CQMSRVSourceControl::StartSourceProgram. Start source program is failed");
    return 0;
  }
  QMLog(LogLevel::Info,
        u"Info. CQMSRVSourceControl::StartSourceProgram. Waiting for source program to actually "
        u"start");
  int64_t remainingMs = GetStartupTimeout();
  for (;;) {
    ++blockLookups_;
    const bool locked = TakeSemaphore();
    if (OpenBlockLocked(u"CQMSRVSourceControl::StartSourceProgram. MapViewOfFile returns error "
                        u"(%d). Source program counts as not started") == 0 &&
        view_ != nullptr) {
      QMLog(LogLevel::Info,
            u"Info. CQMSRVSourceControl::StartSourceProgram. Source program was started");
      if (const uint32_t error = OpenHostProcessLocked(); error != 0) {
        QMLog(LogLevel::Error, u"CQMSRVSourceControl::StartSourceProgram. OpenProcess error (%d)",
              error);
      }
      if (locked) ReleaseSemaphore();
      return 1;
    }
    if (locked) ReleaseSemaphore();
    if (remainingMs <= 0) {
      QMLog(
          LogLevel::Error,
          u"CQMSRVSourceControl::StartSourceProgram. Source program has not started within timout");
      return 0;
    }
    pf::Sleep(kStartupPollMs);
    remainingMs -= kStartupPollMs;
  }
}
