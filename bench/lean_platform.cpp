/*
 * Plays a HID listing and one relay board from globals. Foreign interfaces come first and the
 * board last, and openChannel accepts just the board's path. writeReport has answer() act on the
 * request at once and leave the reply in gBoard, where readReport picks it up. Channels share that
 * single reply, so a second write before the read replaces it.
 */
#include "lean_platform.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"

namespace mirdane::bench {

namespace {

constexpr std::size_t kReportBytes = 65;

constexpr char16_t kForeignId[] = u"HID\\VID_046D&PID_C52B&REV_1211";
constexpr char16_t kForeignPath[] =
    u"\\\\?\\hid#vid_046d&pid_c52b&mi_00#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
constexpr char16_t kBoardId[] = u"HID\\VID_6B4D&PID_1A21&REV_0100";
constexpr char16_t kBoardPath[] =
    u"\\\\?\\hid#vid_6b4d&pid_1a21#6&2f1e0d3c&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";

// The board behind kBoardPath: it acts on each request as it is written and answers the read that
// follows.
struct LeanBoard {
  std::uint8_t outputCount = 5;
  std::uint8_t states[9] = {};
  std::uint8_t reply[kReportBytes] = {};
};

std::uint32_t gForeignCount = 0;
LeanBoard gBoard;
// Its address is the one listing there is.
int gListing = 0;

template <std::size_t N>
platform::TextRead copyText(const char16_t (&from)[N], char16_t* text, std::size_t units) {
  // N counts the terminating zero, so text that fits is always terminated; a smaller buffer is
  // left untouched.
  if (N > units) return platform::TextRead::unreadable;
  std::memcpy(text, from, sizeof from);
  return platform::TextRead::ready;
}

void answer(const std::uint8_t* request) {
  std::uint8_t* const reply = gBoard.reply;
  // Clearing first leaves reply[2] at 0 after a write command, against 0xEE for an unknown one.
  std::memset(reply, 0, kReportBytes);
  reply[1] = request[1];
  switch (request[1]) {
    case 0x31:
      reply[2] = gBoard.outputCount;
      // Copies all nine states, whatever outputCount says, into reply bytes 3 to 11.
      std::memcpy(reply + 3, gBoard.states, sizeof gBoard.states);
      break;
    case 0x32:
      // The cap keeps a larger count from running past states; outputs beyond the count keep their
      // state.
      std::memcpy(gBoard.states, request + 3, std::min<std::size_t>(request[2], 9));
      break;
    case 0x33:
      // The index is zero-based: output 3 arrives as 2.
      if (request[2] < 9) gBoard.states[request[2]] = request[3];
      break;
    default:
      reply[2] = 0xEE;
      break;
  }
}

}  // namespace

void setLeanInterfaces(std::uint32_t foreignCount) { gForeignCount = foreignCount; }

}  // namespace mirdane::bench

namespace mirdane::platform {

using bench::gBoard;
using bench::gForeignCount;

BegunListing beginListing() noexcept { return BegunListing{&bench::gListing, false}; }

void endListing(Listing /*listing*/) noexcept {}

Item interfaceAt(Listing /*listing*/, std::uint32_t index) noexcept {
  // The board sits at index gForeignCount, hence <=. With 10 foreign interfaces, 0 to 9 are
  // foreign, 10 is the board and 11 is over.
  return index <= gForeignCount ? Item::present : Item::over;
}

TextRead readHardwareId(Listing /*listing*/, std::uint32_t index, char16_t* text,
                        std::size_t units) noexcept {
  return index < gForeignCount ? bench::copyText(bench::kForeignId, text, units)
                               : bench::copyText(bench::kBoardId, text, units);
}

TextRead readDevicePath(Listing /*listing*/, std::uint32_t index, char16_t* text,
                        std::size_t units) noexcept {
  return index < gForeignCount ? bench::copyText(bench::kForeignPath, text, units)
                               : bench::copyText(bench::kBoardPath, text, units);
}

OpenedChannel openChannel(const char16_t* path) noexcept {
  // The size includes the terminating zero, so a path that merely begins with the board's does not
  // match.
  if (std::memcmp(path, bench::kBoardPath, sizeof bench::kBoardPath) != 0) {
    return OpenedChannel{noChannel(), false};
  }
  return OpenedChannel{&gBoard, true};
}

void closeChannel(Channel /*channel*/) noexcept {}

bool writeReport(Channel /*channel*/, const std::uint8_t* report, std::size_t bytes,
                 std::uint32_t /*waitMilliseconds*/) noexcept {
  if (bytes != bench::kReportBytes) return false;
  bench::answer(report);
  return true;
}

bool readReport(Channel /*channel*/, std::uint8_t* report, std::size_t bytes,
                std::uint32_t /*waitMilliseconds*/) noexcept {
  // The reply is copied, not consumed: reading again without a new write gives the same bytes.
  std::memcpy(report, gBoard.reply, std::min(bytes, bench::kReportBytes));
  return true;
}

void discardPendingReports(Channel /*channel*/) noexcept {}

}  // namespace mirdane::platform
