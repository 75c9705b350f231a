// Channels and the exchange: the only place the core does I/O with a board.
#pragma once

#include <cstdint>

#include "board/board_report.h"
#include "platform/platform.h"

namespace mirdane {

// How long the write and the read of one exchange may each wait for the board.
constexpr std::uint32_t kWaitBoundMilliseconds = 1000;

// Opens a channel on `path`. The open counts only when the platform's last-error value was 0
// right after it and it returned a usable handle; otherwise any handle it returned is closed
// and noChannel() is returned.
platform::Channel openBoardChannel(const char16_t* path);

// Writes `request`, then reads the board's reply into `reply`. Input reports already queued on
// the channel are dropped first, so a reply that came too late for an earlier exchange is never
// taken for this one's. False when the write or the read failed or ran out of time; the channel
// stays open either way.
bool exchange(platform::Channel channel, const BoardReport& request, BoardReport& reply);

}  // namespace mirdane
