// A named shared memory section backed by memory (CreateFileMappingW with INVALID_HANDLE_VALUE
// and PAGE_READWRITE, OpenFileMappingW, MapViewOfFile, UnmapViewOfFile, CloseHandle), e.g.
// "Global\QuillmarshFile" -> POSIX shared memory "/quillmarsh-<uid>.QuillmarshFile", mode 0600.
//
// Names as in named_semaphore.h. When QUILLMARSH_RUNTIME_DIR is set (tests) the shared memory
// name also carries a hash of that folder, so parallel test runs never meet.
//
// Lifetime as on Windows: the section exists while some handle to it is open and is destroyed
// with its last handle, also when that handle's process crashed. Each handle holds a shared
// flock on the section's holders file; the closer that finds itself alone (an exclusive flock
// succeeds) unlinks the memory; an opener that finds no holder treats a leftover block as absent
// (Open fails; Create makes a fresh, zeroed one). Create, Open and Close are serialised between
// processes by a guard lock of their own, so callers need no lock around them.
//
// Size: as Windows keeps a section backed by the paging file, in whole pages: a 12-byte section
// has the size of one page, and views of up to that size map. Create on an existing section
// returns it with its existing size (GetLastError ERROR_ALREADY_EXISTS), as Windows does.
//
// Windows realisation: the kernel's named section, which Windows destroys with its last handle
// by itself (the runtime folder and lock files are the Linux realisation's own).
//
// Differences: a view does not keep the section alive; views still mapped when the handle is
// closed are unmapped with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace qm::platform {

class NamedSection {
 public:
  // CreateFileMappingW: opens the section when it exists, else creates it zeroed with `size`
  // bytes (size > 0) rounded up to whole pages; null on failure. Sets GetLastError
  // (ERROR_ALREADY_EXISTS when opened).
  static std::unique_ptr<NamedSection> Create(std::u16string_view name, std::size_t size);
  // OpenFileMappingW: null with ERROR_FILE_NOT_FOUND when the section does not exist.
  static std::unique_ptr<NamedSection> Open(std::u16string_view name);

  // CloseHandle: unmaps remaining views; the last handle anywhere destroys the section.
  ~NamedSection();
  NamedSection(const NamedSection&) = delete;
  NamedSection& operator=(const NamedSection&) = delete;

  // MapViewOfFile (FILE_MAP_ALL_ACCESS, offset 0): `bytes` from the start, 0 meaning all;
  // null when bytes exceeds the section's size or the mapping fails.
  void* MapView(std::size_t bytes);
  // UnmapViewOfFile for a view of this handle; false for an unknown address.
  bool UnmapView(void* view);

  std::size_t size() const;

  // Whether the process with this id has a view of this section mapped. Tells a block's publisher
  // from an unrelated process that got the id of a dead one. Linux reads /proc/<id>/maps and
  // matches the memory's device and inode; Windows, which names no section behind a view of the
  // paging file, looks for a mapped region of the section's size that holds the same bytes now
  // (the publisher's block holds its own process id). False when the process cannot be read.
  bool IsMappedByProcess(std::uint32_t processId) const;

  struct Impl;

 private:
  explicit NamedSection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::platform
