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

// A channel as the core holds it: the platform's handle and what the exchanges on it have left to
// know. Plain data, so that the slot table stays zero-filled until the library is attached.
struct BoardChannel {
  platform::Channel handle;  // noChannel() when there is none
  // Set while the last exchange on this channel failed and its reply may still arrive.
  bool lateReplyDue;
};

// No channel, nothing due: what a slot holds once it gave up its channel.
inline BoardChannel noBoardChannel() { return BoardChannel{platform::noChannel(), false}; }

// Writes `request`, then reads the board's reply into `reply`. False when the write or the read
// failed or ran out of time; the channel stays open either way.
//
// An exchange that fails sets channel.lateReplyDue, since its reply may still come. While it is
// set, the next exchange first reads one report, waiting up to one bound for it, drops it and
// clears the flag. Every exchange then drops the reports already queued before it writes its
// request. So a failed exchange's reply that arrives before the next exchange on the channel
// begins, or within one bound after, is dropped rather than taken for a later reply, unless
// another report arrives first in that bound.
bool exchange(BoardChannel& channel, const BoardReport& request, BoardReport& reply);

}  // namespace mirdane
