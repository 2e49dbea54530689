#include "plugin/core/presence_thread.h"

#include "platform/ipc/named_section.h"
#include "platform/ipc/named_semaphore.h"
#include "platform/process/process.h"
#include "plugin/core/source_control_base.h"
#include "quillmarsh/presence_block.h"

namespace pf = qm::platform;

int32_t PresenceThreadFunc(PresenceThreadRecord* record) {
  std::unique_ptr<pf::NamedSemaphore> semaphore =
      pf::NamedSemaphore::Open(QM_PRESENCE_SEMAPHORE_NAME);
  if (!semaphore) semaphore = pf::NamedSemaphore::Create(QM_PRESENCE_SEMAPHORE_NAME, 1, 1);
  if (!semaphore) return 1;

  semaphore->Wait();
  std::unique_ptr<pf::NamedSection> section = pf::NamedSection::Open(QM_PRESENCE_SECTION_NAME);
  if (!section) section = pf::NamedSection::Create(QM_PRESENCE_SECTION_NAME, sizeof(PresenceBlock));
  volatile PresenceBlock* block = nullptr;
  if (section) block = static_cast<PresenceBlock*>(section->MapView(sizeof(PresenceBlock)));
  if (block) {
    block->hostModule = pf::GetHostModuleHandle();
    block->hostProcessId = pf::GetCurrentProcessId();
    block->exitFlag = 0;
  }
  semaphore->Release();

  if (block) {
    while (record->stop.load() == 0) {
      semaphore->Wait();
      if (block->exitFlag != 0) {
        record->source->CloseSourceProgram();
        block->exitFlag = 0;
      }
      semaphore->Release();
      pf::Sleep(kPresencePollMs);
    }
    semaphore->Wait();
    block->hostModule = 0;
    block->hostProcessId = 0;
    semaphore->Release();
    section->UnmapView(const_cast<PresenceBlock*>(block));
  }
  return 1;
}

std::unique_ptr<PresenceThreadRecord> StartPresenceThread(CQMTSSourceControlBase* source) {
  auto record = std::make_unique<PresenceThreadRecord>();
  record->source = source;
  PresenceThreadRecord* raw = record.get();
  if (!record->thread.Start([raw] { PresenceThreadFunc(raw); }, pf::ThreadPriority::kBelowNormal))
    return nullptr;
  return record;
}

void StopPresenceThread(std::unique_ptr<PresenceThreadRecord> record) {
  if (!record) return;
  record->stop = 1;
  record->thread.WaitFor(pf::kInfinite);
}
