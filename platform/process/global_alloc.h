// Global memory blocks: GlobalAlloc, GlobalLock, GlobalUnlock, GlobalFree.
// Blocks are fixed (the handle is the pointer); GMEM_ZEROINIT (GPTR) zeroes them, otherwise the
// content is undefined. GMEM_MOVEABLE is accepted and gives a fixed block too. A block of 0 bytes
// is a valid, unique pointer. Every module of a process allocates and frees through
// libqmplatform, so a sink frees with GlobalFree (or the C export QMGlobalFree,
// include/quillmarsh/global_memory.h) what the host allocated. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qm::platform {

inline constexpr std::uint32_t GMEM_FIXED = 0x0000;
inline constexpr std::uint32_t GMEM_MOVEABLE = 0x0002;
inline constexpr std::uint32_t GMEM_ZEROINIT = 0x0040;
inline constexpr std::uint32_t GPTR = GMEM_FIXED | GMEM_ZEROINIT;

// null (ERROR_NOT_ENOUGH_MEMORY) when memory is short.
void* GlobalAlloc(std::uint32_t flags, std::size_t bytes);
// Returns null on success, as on Windows; null is accepted.
void* GlobalFree(void* block);
// Fixed blocks: the block itself / true.
void* GlobalLock(void* block);
bool GlobalUnlock(void* block);

}  // namespace qm::platform
