// Channels: the hidraw node of one device instance (hidraw_node.h), opened for reading and writing.
// A write carries the 65-byte request as it is (report ID 0 first, which the kernel strips for a
// device without numbered reports); an input report arrives as its 64 data bytes and is handed on
// behind a report ID byte of 0, the shape the core knows. Every wait is a bounded poll(); a board
// that is gone fails at once.
#include "platform/linux/hidraw_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <string>

#include "platform/linux/guarded_write.h"
#include "platform/linux/hidraw_node.h"
#include "platform/linux/suspect_nodes.h"
#include "text/utf_conversion.h"

namespace mirdane::platform {

namespace {

// One input report's data bytes. hidraw hands over one report per read; the test harness's
// byte stream relies on reads of exactly this size too.
constexpr std::size_t kInputReportBytes = 64;

enum class Wait { ready, timedOut, failed };

// Waits until a report can be read, at most `waitMilliseconds`, resuming after a signal with the
// time left. POLLERR or POLLHUP without a report queued: the board is gone.
Wait awaitInput(int fd, std::uint32_t waitMilliseconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMilliseconds);
  int timeout = static_cast<int>(waitMilliseconds);
  for (;;) {
    pollfd watched{fd, POLLIN, 0};
    const int ready = poll(&watched, 1, timeout);
    if (ready > 0) return (watched.revents & POLLIN) != 0 ? Wait::ready : Wait::failed;
    if (ready == 0) return Wait::timedOut;
    if (errno != EINTR) return Wait::failed;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Wait::timedOut;
    timeout = static_cast<int>(left.count());
  }
}

}  // namespace

OpenedChannel openChannel(const char16_t* path) noexcept {
  std::string bytes;
  try {
    bytes = text::toUtf8(path);
  } catch (const std::bad_alloc&) {
    return {noChannel(), false};
  }
  const hidraw::OpenedNode node = hidraw::openNode(bytes.c_str());
  if (node.fd < 0) return {noChannel(), false};
  auto* const channel = new (std::nothrow) HidrawChannel;
  if (channel == nullptr) {
    close(node.fd);
    return {noChannel(), false};
  }
  channel->fd = node.fd;
  channel->node = node.number;
  channel->guarded = isNodeSuspect(channel->node);
  // A descriptor in hand is success; errno is not reset by a successful call, so it says nothing.
  return {channel, true};
}

void closeChannel(Channel channel) noexcept {
  HidrawChannel* const hidraw = &asHidraw(channel);
  handOverStuckWrite(*hidraw);
  close(hidraw->fd);
  delete hidraw;
}

bool writeReport(Channel channel, const std::uint8_t* report, std::size_t bytes,
                 std::uint32_t waitMilliseconds) noexcept {
  HidrawChannel& hidraw = asHidraw(channel);
  if (writeStillStuck(hidraw)) return false;
  // Another channel on the node may have timed out since this one was opened.
  if (!hidraw.guarded) hidraw.guarded = isNodeSuspect(hidraw.node);
  if (hidraw.guarded) return writeOnHelper(hidraw, report, bytes, waitMilliseconds);
  // A healthy channel writes on the caller's thread: a helper would cost more than the exchange.
  ssize_t sent = 0;
  do {
    sent = write(hidraw.fd, report, bytes);
  } while (sent < 0 && errno == EINTR);
  // The kernel's own timeout ran out: the board has stopped taking reports.
  if (sent < 0 && errno == ETIMEDOUT) markTimedOut(hidraw);
  return sent == static_cast<ssize_t>(bytes);
}

bool readReport(Channel channel, std::uint8_t* report, std::size_t bytes,
                std::uint32_t waitMilliseconds) noexcept {
  HidrawChannel& hidraw = asHidraw(channel);
  if (bytes < 1 + kInputReportBytes) return false;
  const Wait wait = awaitInput(hidraw.fd, waitMilliseconds);
  if (wait == Wait::timedOut) markTimedOut(hidraw);
  if (wait != Wait::ready) return false;
  report[0] = 0x00;
  ssize_t got = 0;
  do {
    got = read(hidraw.fd, report + 1, kInputReportBytes);
  } while (got < 0 && errno == EINTR);
  // 0 is end of file and a negative count EIO or ENODEV: the board is gone. A shorter report is
  // not the board's reply.
  return got == static_cast<ssize_t>(kInputReportBytes);
}

void discardPendingReports(Channel channel) noexcept {
  const int fd = asHidraw(channel).fd;
  std::uint8_t scratch[kInputReportBytes];
  for (int dropped = 0; dropped < kMostReportsDropped; ++dropped) {
    pollfd watched{fd, POLLIN, 0};
    if (poll(&watched, 1, 0) <= 0 || (watched.revents & POLLIN) == 0) return;
    if (read(fd, scratch, sizeof scratch) <= 0) return;
  }
}

}  // namespace mirdane::platform
