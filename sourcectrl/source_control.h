// CQMSRVSourceControl: the source control object behind IQMSRVSourceControl. It starts the source
// program (MyTheatre with the plug-in), attaches to one that runs, tells whether it still runs
// and stops it: first through the presence block's exit flag, then by terminating its process
// after the shutdown time-out.
//
// Threads: every operation runs on the caller's thread; no thread is started. Calls on one
// object must not overlap (the bridge service calls one at a time).
// Locks: every access to the presence block and every change of the section, view and process
// fields happens under the presence block's named semaphore, which the plug-in's presence thread
// takes too; waits on the process (up to the time-outs) happen outside it.
// Handles: the process handle is a pidfd opened once when the block is first read, and only when
// that process has the block mapped, so waits and the termination always reach the host that
// published the block, never a process that got the id of a dead host. A block whose process
// cannot be opened when StartSource first looks (its host has ended) is let go at once, so a
// start that follows waits for the new host's block instead of the stale one that this instance
// would otherwise keep alive. The destructor closes what is still open.
// Lines go to the process-wide log writer, which keeps them in memory (no log file thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/ipc/named_section.h"
#include "platform/ipc/named_semaphore.h"
#include "platform/process/process.h"
#include "quillmarsh/presence_block.h"
#include "quillmarsh/source_control.h"

class CQMSRVSourceControl;

// The interface record handed to callers: the function table first, then the object behind it.
struct QMSRVSourceControlInterface {
  IQMSRVSourceControl iface;
  CQMSRVSourceControl* object;
};

class CQMSRVSourceControl {
 public:
  // Default time-outs of this class (milliseconds).
  static constexpr uint32_t kDefaultTimeoutMs = 10000;
  // Pause between two looks for a starting program's block.
  static constexpr uint32_t kStartupPollMs = 100;
  // Longest wait for a terminated process to have ended.
  static constexpr uint32_t kTerminationWaitMs = 5000;

  CQMSRVSourceControl();
  virtual ~CQMSRVSourceControl();
  CQMSRVSourceControl(const CQMSRVSourceControl&) = delete;
  CQMSRVSourceControl& operator=(const CQMSRVSourceControl&) = delete;

  // The interface whose table calls the operations below.
  IQMSRVSourceControl* Interface() { return &interface_.iface; }
  static CQMSRVSourceControl* FromInterface(IQMSRVSourceControl* control);

  // The interface operations, in slot order.
  int32_t Init(IQMSRVSourceInitInfo* info);
  int32_t Term();
  int32_t StartSource(int32_t attach);
  int32_t Stop();
  int32_t Restart();
  int32_t StopSource();

  // Overridden per source program.
  virtual int32_t StartSourceProcess();
  virtual uint32_t GetShutdownTimeout();
  virtual uint32_t GetStartupTimeout();

  // The first step of StartSource: under the semaphore, opens the block of a source program that
  // runs and its process, without starting anything; then IsSourceRunning. Drivers that only stop
  // or look use it to attach.
  int32_t AttachToRunningSource();
  // Process id the attached block names; 0 when detached.
  uint32_t HostProcessId() const;

  int32_t IsSourceRunning();
  int32_t StopSourceProgram();
  int32_t StartSourceProgram();

  // Whether section, view and process are all held.
  bool IsAttached() const { return section_ && view_ && process_; }
  // How many times StartSourceProgram has looked for the block since construction.
  uint32_t BlockLookups() const { return blockLookups_; }
  const std::u16string& InitString() const { return initString_; }
  const std::u16string& RegistryKey() const { return registryKey_; }

 private:
  struct ProcessCloser {
    void operator()(qm::platform::ProcessHandleRecord* process) const {
      qm::platform::CloseProcessHandle(process);
    }
  };
  using OwnedProcess = std::unique_ptr<qm::platform::ProcessHandleRecord, ProcessCloser>;

  // Under the semaphore: opens the section and maps the block. A section that cannot be mapped
  // is closed again (the block is never read then). Returns the OpenFileMapping error code, 0
  // when the view is mapped.
  uint32_t OpenBlockLocked(const char16_t* mapFailure);
  // Under the semaphore: opens the process that the mapped block names, if it is the block's
  // publisher (it has the block mapped); 0 or the error code.
  uint32_t OpenHostProcessLocked();
  // Closes process, view and section under the semaphore.
  void Detach();
  // The same, with the semaphore already taken (or unavailable).
  void DetachLocked();
  bool TakeSemaphore();
  void ReleaseSemaphore();

  QMSRVSourceControlInterface interface_;
  std::unique_ptr<qm::platform::NamedSemaphore> semaphore_;
  std::unique_ptr<qm::platform::NamedSection> section_;
  volatile PresenceBlock* view_ = nullptr;
  OwnedProcess process_;
  std::u16string initString_;
  std::u16string registryKey_;
  uint32_t blockLookups_ = 0;
};
