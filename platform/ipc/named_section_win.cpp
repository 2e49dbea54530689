// Named section backed by the paging file through CreateFileMappingW/OpenFileMappingW
// (named_section.h). Windows destroys it with its last handle, also a crashed process's.
#include <cstring>
#include <map>
#include <vector>

#include "platform/win32.h"
// The layer's names after <windows.h> (win32.h).
#include "platform/ipc/named_object_name.h"
#include "platform/ipc/named_section.h"
#include "platform/process/last_error.h"

namespace qm::platform {

struct NamedSection::Impl {
  HANDLE mapping = nullptr;
  std::size_t size = 0;
  std::map<void*, std::size_t> views;

  ~Impl() {
    for (const auto& view : views) ::UnmapViewOfFile(view.first);
    if (mapping != nullptr) ::CloseHandle(mapping);
  }
};

namespace {

// NtQuerySection(SectionBasicInformation): the size Windows keeps, in whole pages for a section
// backed by the paging file.
struct SectionBasicInformation {
  void* baseAddress;
  ULONG attributes;
  LARGE_INTEGER size;
};
using NtQuerySectionFunction = LONG(NTAPI*)(HANDLE, int, void*, SIZE_T, SIZE_T*);

std::size_t QuerySectionSize(HANDLE mapping) {
  static const auto query = reinterpret_cast<NtQuerySectionFunction>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySection")));
  SectionBasicInformation info{};
  if (query != nullptr && query(mapping, 0, &info, sizeof info, nullptr) >= 0) {
    return static_cast<std::size_t>(info.size.QuadPart);
  }
  // Without it: the size of a whole view, the same.
  void* view = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  if (view == nullptr) return 0;
  MEMORY_BASIC_INFORMATION region{};
  const std::size_t size =
      ::VirtualQuery(view, &region, sizeof region) != 0 ? region.RegionSize : 0;
  ::UnmapViewOfFile(view);
  return size;
}

}  // namespace

NamedSection::NamedSection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NamedSection::~NamedSection() = default;

std::unique_ptr<NamedSection> NamedSection::Create(std::u16string_view name, std::size_t size) {
  const std::u16string kernelName = NamedObjectKernelName(name);
  if (kernelName.empty() || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  const auto wide = static_cast<std::uint64_t>(size);
  impl->mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                       static_cast<DWORD>(wide >> 32), static_cast<DWORD>(wide),
                                       reinterpret_cast<const wchar_t*>(kernelName.c_str()));
  if (impl->mapping == nullptr) return nullptr;  // GetLastError tells why
  const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
  impl->size = QuerySectionSize(impl->mapping);
  std::unique_ptr<NamedSection> section(new NamedSection(std::move(impl)));
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return section;
}

std::unique_ptr<NamedSection> NamedSection::Open(std::u16string_view name) {
  const std::u16string kernelName = NamedObjectKernelName(name);
  if (kernelName.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->mapping = ::OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE,
                                     reinterpret_cast<const wchar_t*>(kernelName.c_str()));
  if (impl->mapping == nullptr) return nullptr;  // ERROR_FILE_NOT_FOUND when there is none
  impl->size = QuerySectionSize(impl->mapping);
  return std::unique_ptr<NamedSection>(new NamedSection(std::move(impl)));
}

void* NamedSection::MapView(std::size_t bytes) {
  if (bytes == 0) bytes = impl_->size;
  if (bytes == 0 || bytes > impl_->size) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  void* view = ::MapViewOfFile(impl_->mapping, FILE_MAP_ALL_ACCESS, 0, 0, bytes);
  if (view == nullptr) return nullptr;
  impl_->views.emplace(view, bytes);
  return view;
}

bool NamedSection::UnmapView(void* view) {
  auto it = impl_->views.find(view);
  if (it == impl_->views.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  ::UnmapViewOfFile(it->first);
  impl_->views.erase(it);
  return true;
}

std::size_t NamedSection::size() const { return impl_->size; }

// Windows names no section behind a view of the paging file, so a view is recognised by what
// it holds: a mapped region of the process with the section's page count whose pages hold the
// same bytes as the section now. The block's publisher writes its own process id into it, so an
// unrelated process that got a dead publisher's id does not hold a matching view.
bool NamedSection::IsMappedByProcess(std::uint32_t processId) const {
  if (processId == 0) return false;
  void* own = ::MapViewOfFile(impl_->mapping, FILE_MAP_READ, 0, 0, 0);
  if (own == nullptr) return false;
  MEMORY_BASIC_INFORMATION ownRegion{};
  const std::size_t pages =
      ::VirtualQuery(own, &ownRegion, sizeof ownRegion) != 0 ? ownRegion.RegionSize : 0;
  std::vector<unsigned char> expected(static_cast<const unsigned char*>(own),
                                      static_cast<const unsigned char*>(own) + pages);
  const HANDLE process =
      ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId);
  bool found = false;
  std::vector<unsigned char> seen(pages);
  if (process != nullptr && pages != 0) {
    MEMORY_BASIC_INFORMATION region{};
    for (auto* address = static_cast<unsigned char*>(nullptr);
         !found && ::VirtualQueryEx(process, address, &region, sizeof region) != 0;
         address = static_cast<unsigned char*>(region.BaseAddress) + region.RegionSize) {
      if (region.State != MEM_COMMIT || region.Type != MEM_MAPPED ||
          region.BaseAddress != region.AllocationBase || region.RegionSize != pages ||
          region.BaseAddress == own) {
        continue;
      }
      SIZE_T read = 0;
      found = ::ReadProcessMemory(process, region.BaseAddress, seen.data(), pages, &read) &&
              read == pages && std::memcmp(seen.data(), expected.data(), pages) == 0;
    }
  }
  if (process != nullptr) ::CloseHandle(process);
  ::UnmapViewOfFile(own);
  return found;
}

}  // namespace qm::platform
