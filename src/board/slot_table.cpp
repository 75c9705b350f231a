/*
 * Holds the slots and their locks: attach marks each slot channel-less, calls then change a slot
 * under its board's lock, and detach closes what remains.
 */
#include "board/slot_table.h"

namespace mirdane {

BoardSlot gSlotTable[kSeriesCount][kBoardsPerSeries];

namespace {
std::mutex gBoardLocks[kSeriesCount][kBoardsPerSeries];
std::mutex gPathsLock;
}  // namespace

std::mutex& boardLock(std::int32_t series, std::int32_t boardNumber) {
  return gBoardLocks[series][boardNumber - 1];
}

std::mutex& pathsLock() { return gPathsLock; }

void dropChannel(BoardSlot& slot) {
  slot.isOpen = 0;
  if (slot.channel.handle != platform::noChannel()) platform::closeChannel(slot.channel.handle);
  slot.channel = noBoardChannel();
}

void attachProcess() {
  for (auto& series : gSlotTable) {
    for (auto& slot : series) {
      // A zero-filled handle is null, which need not equal noChannel(); without this reset,
      // dropChannel could try to close it.
      slot.channel = noBoardChannel();
      slot.isOpen = 0;
    }
  }
}

void detachProcess() {
  for (auto& series : gSlotTable) {
    for (auto& slot : series) {
      if (slot.channel.handle != platform::noChannel()) platform::closeChannel(slot.channel.handle);
    }
  }
}

}  // namespace mirdane
