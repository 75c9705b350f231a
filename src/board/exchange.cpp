#include "board/exchange.h"

namespace mirdane {

platform::Channel openBoardChannel(const char16_t* path) {
  const platform::OpenedChannel opened = platform::openChannel(path);
  const bool usable = opened.channel != platform::noChannel() && opened.channel != nullptr;
  if (opened.lastErrorClear && usable) return opened.channel;
  if (usable) platform::closeChannel(opened.channel);
  return platform::noChannel();
}

bool exchange(platform::Channel channel, const BoardReport& request, BoardReport& reply) {
  platform::discardPendingReports(channel);
  if (!platform::writeReport(channel, request.bytes.data(), kReportBytes, kWaitBoundMilliseconds)) {
    return false;
  }
  // Only byte 0 matters to the protocol; clearing the rest means a short read never leaves
  // stale bytes behind.
  reply.bytes.fill(0x00);
  return platform::readReport(channel, reply.bytes.data(), kReportBytes, kWaitBoundMilliseconds);
}

}  // namespace mirdane
