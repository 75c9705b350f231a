/*
 * Replaces the global operator new and delete with malloc and free, counting each call of new in
 * gAllocations.
 */
#include "allocation_count.h"

#include <cstdlib>
#include <new>

std::atomic<std::size_t> gAllocations{0};

void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would pass for exhausted memory, so a zero size asks for one
  // byte.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
