// Heap blocks come from the process heap, so they need no C runtime state of their own.
#include "platform/windows/heap.h"

#include <windows.h>

namespace mirdane::platform::windows {

void* obtainBlock(std::size_t bytes) noexcept { return HeapAlloc(GetProcessHeap(), 0, bytes); }

void releaseBlock(void* block) noexcept { HeapFree(GetProcessHeap(), 0, block); }

}  // namespace mirdane::platform::windows
