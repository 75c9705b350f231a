// Heap blocks come from the process heap, so they need no C runtime state of their own.
#include <windows.h>

#include "platform/platform.h"

namespace mirdane::platform {

void* obtainBlock(std::size_t bytes) noexcept { return HeapAlloc(GetProcessHeap(), 0, bytes); }

void releaseBlock(void* block) noexcept { HeapFree(GetProcessHeap(), 0, block); }

}  // namespace mirdane::platform
