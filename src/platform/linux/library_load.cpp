// Shared-object load and unload: the slot table is set up when libmirdane.so is loaded, and its
// channels closed when it is unloaded (dlclose or process exit). Writes still inside the kernel
// are waited for last: their helper threads run this library's code.
#include "board/slot_table.h"
#include "platform/linux/guarded_write.h"
#include "platform/linux/suspect_nodes.h"

namespace {

__attribute__((constructor)) void loadLibrary() { mirdane::attachProcess(); }

__attribute__((destructor)) void unloadLibrary() {
  mirdane::detachProcess();
  mirdane::platform::joinHandedOverWrites();
  mirdane::platform::forgetSuspectNodes();
}

}  // namespace
