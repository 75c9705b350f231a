// Channels and the exchange: the only place the core does I/O with a board.
#pragma once

#include <cstdint>

#include "board/board_report.h"
#include "platform/platform.h"

namespace mirdane {

// How long the write and the read of one exchange may each wait for the board.
constexpr std::uint32_t kWaitBoundMilliseconds = 1000;

// Opens a channel on `path`. The open counts only when the system reported it done (on Windows:
// the last-error value right after it was 0) and it returned a usable handle; otherwise any handle
// it returned is closed and noChannel() is returned.
platform::Channel openBoardChannel(const char16_t* path);

// Writes `request`, then reads the board's reply into `reply`. False when the write or the read
// failed or ran out of time; the channel stays open either way.
//
// `lateReplyDue` belongs to the channel: an exchange that fails sets it, since its reply may still
// come. While it is set, the next exchange first reads one report, waiting up to one bound for
// it, drops it and clears the flag. Every exchange then drops the reports already queued before
// it writes its request. So a failed exchange's reply that arrives before the next exchange on
// the channel begins, or within one bound after, is dropped rather than taken for a later reply,
// unless another report arrives first in that bound. A channel opened for one exchange and closed
// after it starts with the flag clear.
bool exchange(platform::Channel channel, bool& lateReplyDue, const BoardReport& request,
              BoardReport& reply);

}  // namespace mirdane
