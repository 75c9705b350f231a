// Bounded writes. hidraw's write() is synchronous inside the kernel: for a USB board that has
// stopped taking output reports it waits for the USB stack's own timeout (about 5 s) although
// poll() says the node is writable, and nothing interrupts it. Once a wait on a node has run out,
// the node is suspect: its writes run on a helper thread and the caller waits at most its bound.
// A write still inside the kernel makes its channel fail further writes at once; it is joined
// when it ends, at the latest when the library is unloaded, and it may still reach the board
// until then. Meanwhile it also holds hidraw's one
// lock for all nodes shared, so every node's open() and last close() waits for it, as does any
// write behind such a waiting open() or close(); nothing here can shorten that.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/linux/hidraw_channel.h"

namespace mirdane::platform {

// Marks `channel` and its node suspect (suspect_nodes.h): this and every later channel on the
// node is guarded.
void markTimedOut(HidrawChannel& channel) noexcept;

// Writes `report` on a helper thread and waits for it at most `waitMilliseconds`. A write that
// has not returned by then is left to finish as channel.stuck, and false is returned.
bool writeOnHelper(HidrawChannel& channel, const std::uint8_t* report, std::size_t bytes,
                   std::uint32_t waitMilliseconds) noexcept;

// True while channel.stuck is still inside the kernel; once it has ended it is joined and cleared.
bool writeStillStuck(HidrawChannel& channel) noexcept;

// At close: a stuck write is handed over, to be joined once it ends, and writes handed over
// earlier that have ended are joined. Never waits.
void handOverStuckWrite(HidrawChannel& channel) noexcept;

// At unload: waits for every write handed over, however long the kernel holds it.
void joinHandedOverWrites() noexcept;

}  // namespace mirdane::platform
