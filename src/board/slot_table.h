// The process-wide slot table: for each of the ten boards, the channel handed to the caller and
// the device path last found. It lives as long as the library stays loaded.
#pragma once

#include <cstdint>
#include <mutex>

#include "board/board_tables.h"
#include "board/exchange.h"
#include "board/path_text.h"
#include "platform/platform.h"

namespace mirdane {

struct BoardSlot {
  // The channel openMirdane opened and handed out; its handle is noChannel() when there is none.
  BoardChannel channel;
  // 1 once openMirdane has opened the channel and handed it out; 0 otherwise.
  std::int32_t isOpen;
  // The board last found for this slot; empty when none is recorded. While the slot holds a
  // channel, the device that channel reaches. Outlives the channel: closing a board keeps it, only
  // findBoard writes or clears it.
  PathText devicePath;
};

// Zero-filled at load (every path empty); indexed [series][boardNumber - 1].
extern BoardSlot gSlotTable[kSeriesCount][kBoardsPerSeries];

// Callers check isBoardAddress first.
inline BoardSlot& slotAt(std::int32_t series, std::int32_t boardNumber) {
  return gSlotTable[series][boardNumber - 1];
}

// Serialises the calls on one board. A caller holding a board's lock may read and change that
// slot's channel and isOpen.
std::mutex& boardLock(std::int32_t series, std::int32_t boardNumber);

// Guards every slot's devicePath between its owner, which writes it, and the scans of other
// boards, which read it. Held only to read or copy paths, never across I/O, so calls on one board
// never wait for I/O on another. A slot's owner, holding its board's lock, reads its own path
// without it.
std::mutex& pathsLock();

// The one place a slot gives up its channel: closes it (if any) and marks the slot closed, with
// nothing left due on it.
void dropChannel(BoardSlot& slot);

// Process attach: every slot without a channel, paths untouched.
void attachProcess();

// Process detach: closes every channel still open, series 0 boards 1-5 first, then series 1.
// Takes no lock: threads may have been ended while holding one.
void detachProcess();

}  // namespace mirdane
