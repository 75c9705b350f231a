/*
 * Creates a HID device by writing events to /dev/uhid and serves it through the same file. The
 * constructor starts the base class thread before it creates the device, so the thread is already
 * there to read the kernel's events. unplug() and plug() destroy and create the device while the
 * descriptor and the thread stay in use until the destructor. Both the thread and the caller write
 * events, so writes go through one mutex.
 */
#include "boards/uhid_board.h"

#include <fcntl.h>
#include <linux/uhid.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vm {

namespace {

constexpr std::uint16_t kBusUsb = 3;

template <std::size_t N>
void copyText(std::uint8_t (&field)[N], const std::string& text) {
  // At most N - 1 bytes are copied over the zeros, so the text stays terminated: a 64-byte field
  // keeps up to 63 characters.
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

}  // namespace

UhidBoard::UhidBoard(int series, int boardNumber) : Board(series, boardNumber) {
  const int fd = open("/dev/uhid", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw std::runtime_error("cannot open /dev/uhid");
  start(fd);
  plug();
}

UhidBoard::~UhidBoard() {
  // The destroy event needs the open descriptor, and the thread reads from it, so closing comes
  // last.
  unplug();
  stop();
  close(fd_);
}

bool UhidBoard::writeEvent(const uhid_event& event) {
  const std::lock_guard<std::mutex> guard(writeLock_);
  // One write carries one whole event, so a short count is a failure.
  return write(fd_, &event, sizeof event) == static_cast<ssize_t>(sizeof event);
}

void UhidBoard::plug() {
  if (plugged_) return;
  uhid_event event{};
  event.type = UHID_CREATE2;
  uhid_create2_req& create = event.u.create2;
  copyText(create.name, "mirdane VM relay board");
  copyText(create.phys, "mirdane-vm/" + serial());
  // The kernel exposes this as HID_UNIQ, by which waitForNode() finds the board's node.
  copyText(create.uniq, serial());
  create.rd_size = static_cast<std::uint16_t>(kReportDescriptor.size());
  std::copy(kReportDescriptor.begin(), kReportDescriptor.end(), create.rd_data);
  create.bus = kBusUsb;
  create.vendor = kVendorId;
  create.product = productId();
  if (!writeEvent(event)) throw std::runtime_error("UHID_CREATE2 failed");
  plugged_ = true;
}

void UhidBoard::unplug() {
  if (!plugged_) return;
  uhid_event event{};
  event.type = UHID_DESTROY;
  if (!writeEvent(event)) throw std::runtime_error("UHID_DESTROY failed");
  plugged_ = false;
}

std::vector<std::uint8_t> UhidBoard::receive(std::vector<std::uint8_t>& delivered) {
  uhid_event event{};
  if (read(fd_, &event, sizeof event) <= 0) return {};
  switch (event.type) {
    case UHID_OPEN:
      ++opens_;
      return {};
    case UHID_CLOSE:
      ++closes_;
      return {};
    case UHID_OUTPUT: {
      const uhid_output_req& output = event.u.output;
      delivered.assign(output.data, output.data + output.size);
      // hidraw passes the report ID byte 0 on although the board numbers no reports.
      if (delivered.size() == kWireReportBytes + 1) {
        // Only the firmware's copy loses the byte, which puts the command at index 0. The 65 bytes
        // in `delivered` reach the request log untouched.
        return std::vector<std::uint8_t>(delivered.begin() + 1, delivered.end());
      }
      return delivered;
    }
    // The kernel's caller waits for a reply with the same id. Refusing with EIO ends that wait at
    // once instead of letting it time out; set-report requests below are treated alike.
    case UHID_GET_REPORT: {
      uhid_event reply{};
      reply.type = UHID_GET_REPORT_REPLY;
      reply.u.get_report_reply.id = event.u.get_report.id;
      reply.u.get_report_reply.err = EIO;
      writeEvent(reply);
      return {};
    }
    case UHID_SET_REPORT: {
      uhid_event reply{};
      reply.type = UHID_SET_REPORT_REPLY;
      reply.u.set_report_reply.id = event.u.set_report.id;
      reply.u.set_report_reply.err = EIO;
      writeEvent(reply);
      return {};
    }
    default:  // UHID_START, UHID_STOP
      return {};
  }
}

bool UhidBoard::send(const WireReport& reply, std::size_t bytes) {
  uhid_event event{};
  event.type = UHID_INPUT2;
  event.u.input2.size = static_cast<std::uint16_t>(bytes);
  // `bytes` must not exceed 64, since that many are read from `reply`.
  std::copy(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(bytes), event.u.input2.data);
  return writeEvent(event);
}

}  // namespace vm
