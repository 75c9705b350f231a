/*
 * Entry points that hand out memory add one to a process-wide counter before forwarding to glibc,
 * and allocationsSoFar() reads it. Frees leave it alone, so it tells how often memory was
 * requested, not how much is live.
 */
#include "allocation_counter.h"

#include <atomic>
#include <cstddef>
#include <new>

extern "C" {
void* __libc_malloc(std::size_t bytes);
void* __libc_calloc(std::size_t count, std::size_t bytes);
void* __libc_realloc(void* block, std::size_t bytes);
void __libc_free(void* block);
}

namespace {
std::atomic<std::uint64_t> gAllocations{0};

// Relaxed order is enough: the addition is atomic, so threads lose no counts, and the counter
// guards no other data.
void count() { gAllocations.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

extern "C" {
void* malloc(std::size_t bytes) {
  count();
  return __libc_malloc(bytes);
}
void* calloc(std::size_t count_, std::size_t bytes) {
  count();
  return __libc_calloc(count_, bytes);
}
void* realloc(void* block, std::size_t bytes) {
  count();
  return __libc_realloc(block, bytes);
}
void free(void* block) { __libc_free(block); }
}

void* operator new(std::size_t bytes) {
  // Zero bytes become one, since malloc(0) may return null, which would throw here.
  if (void* block = malloc(bytes == 0 ? 1 : bytes)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) { return operator new(bytes); }
void operator delete(void* block) noexcept { free(block); }
void operator delete[](void* block) noexcept { free(block); }
void operator delete(void* block, std::size_t /*bytes*/) noexcept { free(block); }
void operator delete[](void* block, std::size_t /*bytes*/) noexcept { free(block); }

namespace mirdane::bench {

std::uint64_t allocationsSoFar() { return gAllocations.load(std::memory_order_relaxed); }

}  // namespace mirdane::bench
