// Counts every global operator new of the program, so a benchmark can prove that its measured
// loop allocates nothing. Include in exactly one source file of a benchmark program: it replaces
// the global allocation functions.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace qm::bench {
inline std::atomic<long> g_allocations{0};
inline long AllocationCount() { return g_allocations.load(std::memory_order_relaxed); }
}  // namespace qm::bench

#if defined(__GNUC__) && !defined(__clang__)
// GCC pairs the inlined replacements with malloc/free and warns about a mismatch that is none.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  qm::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
