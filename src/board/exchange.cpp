#include "board/exchange.h"

namespace mirdane {

platform::Channel openBoardChannel(const char16_t* path) {
  const platform::OpenedChannel opened = platform::openChannel(path);
  const bool usable = opened.channel != platform::noChannel() && opened.channel != nullptr;
  if (opened.succeeded && usable) return opened.channel;
  if (usable) platform::closeChannel(opened.channel);
  return platform::noChannel();
}

bool exchange(BoardChannel& channel, const BoardReport& request, BoardReport& reply) {
  if (channel.lateReplyDue) {
    // The failed exchange's reply may still be on its way: give it one bound to arrive and drop
    // it, so it cannot pass for this exchange's reply.
    BoardReport stale;
    platform::readReport(channel.handle, stale.bytes.data(), kReportBytes, kWaitBoundMilliseconds);
    channel.lateReplyDue = false;
  }
  platform::discardPendingReports(channel.handle);
  channel.lateReplyDue = true;
  if (!platform::writeReport(channel.handle, request.bytes.data(), kReportBytes,
                             kWaitBoundMilliseconds)) {
    return false;
  }
  // Only byte 0 matters to the protocol; clearing the rest means a short read never leaves
  // stale bytes behind.
  reply.bytes.fill(0x00);
  if (!platform::readReport(channel.handle, reply.bytes.data(), kReportBytes,
                            kWaitBoundMilliseconds)) {
    return false;
  }
  channel.lateReplyDue = false;
  return true;
}

}  // namespace mirdane
