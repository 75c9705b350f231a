// The handle rule: a call is accepted only for the board's current channel.
#pragma once

#include "board/slot_table.h"
#include "mirdane.h"

namespace mirdane {

// The slot holds a channel, the caller gave a non-NULL handle, and the two are the same. The
// slot's isOpen flag is not consulted. The caller holds the board's lock.
inline bool acceptsHandle(const BoardSlot& slot, MirdaneHandle handle) {
  const platform::Channel stored = slot.channel.handle;
  return stored != platform::noChannel() && handle != nullptr && handle == stored;
}

}  // namespace mirdane
