// openMirdane and closeMirdane: how a host gets hold of a board and lets go of it.
#include <mutex>

#include "api/boundary.h"
#include "api/handle_rule.h"
#include "board/exchange.h"
#include "discovery/find_board.h"
#include "mirdane.h"

using namespace mirdane;

extern "C" MIRDANE_API MirdaneHandle MIRDANE_CALL openMirdane(MirdaneHandle /*ignored*/,
                                                              int32_t series, int32_t boardNumber) {
  if (!isBoardAddress(series, boardNumber)) return nullptr;
  return guardBoundary<MirdaneHandle>(nullptr, [&]() -> MirdaneHandle {
    const std::lock_guard<std::mutex> board(boardLock(series, boardNumber));
    BoardSlot& slot = slotAt(series, boardNumber);

    if (findBoard(series, boardNumber)) {
      // Already handed out: the caller keeps the channel it has.
      if (slot.isOpen == 1) return slot.channel.handle;
      const platform::Channel channel = openBoardChannel(slot.devicePath);
      if (channel != platform::noChannel()) {
        slot.channel = BoardChannel{channel, false};
        slot.isOpen = 1;
        return channel;
      }
    }
    // Gone, not answering, or the channel would not open: an open slot loses its channel.
    dropChannel(slot);
    return nullptr;
  });
}

extern "C" MIRDANE_API int32_t MIRDANE_CALL closeMirdane(MirdaneHandle handle, int32_t series,
                                                         int32_t boardNumber) {
  if (!isBoardAddress(series, boardNumber)) return -1;
  return guardBoundary<int32_t>(-1, [&]() -> int32_t {
    const std::lock_guard<std::mutex> board(boardLock(series, boardNumber));
    BoardSlot& slot = slotAt(series, boardNumber);
    if (!acceptsHandle(slot, handle)) return -1;
    dropChannel(slot);
    return 0;
  });
}
