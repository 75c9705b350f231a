// The process-wide record of suspect nodes: those on which a wait ran out, so that every later
// channel on one is guarded (guarded_write.h). A node stays suspect until the library is
// unloaded, however many others join it; a number the kernel hands to another device later
// keeps the mark, which costs that device's writes a helper thread and nothing else.
#pragma once

#include <sys/types.h>

namespace mirdane::platform {

// Marks the node with device number `node` suspect; 0 (unknown) is never marked.
void markNodeSuspect(dev_t node) noexcept;

// Whether `node` was marked.
bool isNodeSuspect(dev_t node) noexcept;

// At unload: frees the record.
void forgetSuspectNodes() noexcept;

}  // namespace mirdane::platform
