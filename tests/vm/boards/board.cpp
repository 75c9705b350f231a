/*
 * Runs the part of a board that both transports share: a thread that waits in poll() on the
 * transport and on an eventfd, passes each output report to the firmware and hands the reply to
 * the subclass to send. start() records the descriptor and launches the thread; stop() joins it.
 * setMode() and stop() change an atomic first and write the eventfd second, so a thread blocked in
 * poll() wakes and sees the new value. receive() and send() run on that thread, while tests read
 * the request log under a mutex.
 */
#include "boards/board.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <stdexcept>

#include "boards/gadget_board.h"
#include "boards/hidraw_sysfs.h"
#include "boards/uhid_board.h"

namespace vm {

namespace {

std::string nextSerial() {
  static std::atomic<int> boardsMade{0};
  return "mirdane-vm-" + std::to_string(getpid()) + "-" + std::to_string(++boardsMade);
}

void wake(int fd) {
  const std::uint64_t one = 1;
  (void)!write(fd, &one, sizeof one);
}

}  // namespace

Board::Board(int series, int boardNumber)
    : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      serial_(nextSerial()),
      productId_(vm::productId(series, boardNumber)),
      firmware_(series) {
  if (wakeFd_ < 0) throw std::runtime_error("eventfd failed");
}

Board::~Board() {
  // The join comes before the close because the thread polls wakeFd_.
  stop();
  close(wakeFd_);
}

void Board::start(int fd) {
  fd_ = fd;
  // Cleared before the thread exists, so a board stopped by an earlier unplug can run again.
  stopping_ = false;
  thread_ = std::thread([this] { serve(); });
}

void Board::stop() {
  // A thread that was never started or is already joined is not joinable, so stop() may be called
  // repeatedly.
  if (!thread_.joinable()) return;
  stopping_ = true;
  wake(wakeFd_);
  thread_.join();
}

void Board::setMode(BoardMode mode) {
  mode_ = mode;
  wake(wakeFd_);
}

void Board::serve() {
  while (!stopping_) {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    // A board that stops reading leaves its transport alone: the kernel's queue fills up.
    const nfds_t count = mode_ == BoardMode::stopsReading ? 1 : 2;
    if (poll(fds, count, -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      std::uint64_t events = 0;
      (void)!read(wakeFd_, &events, sizeof events);
      // The read has reset the eventfd, without which poll() would keep returning at once. Going
      // round again rereads stopping_ and mode_ before the transport is touched.
      continue;
    }
    if (count < 2 || !(fds[1].revents & POLLIN)) continue;
    std::vector<std::uint8_t> delivered;
    const std::vector<std::uint8_t> request = receive(delivered);
    if (request.empty()) continue;
    {
      // Logged before the reply goes out, so a test whose library call got its answer finds the
      // request in requests().
      const std::lock_guard<std::mutex> guard(lock_);
      requests_.push_back(delivered);
    }
    const WireReport reply = firmware_.answer(request);
    // Takes the length and restores the full 64 in one step, so shortenNextReply(10) affects one
    // reply only. A silent board uses it up too.
    const std::size_t bytes = nextReplyBytes_.exchange(kWireReportBytes);
    if (mode_ == BoardMode::normal && send(reply, bytes)) ++repliesSent_;
  }
}

std::vector<std::vector<std::uint8_t>> Board::requests() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

std::string Board::waitForNode(std::chrono::milliseconds timeout) const {
  std::string node;
  waitFor(
      [&] {
        node = hidrawNodeWithUniq(serial_);
        return !node.empty();
      },
      timeout);
  return node;
}

bool Board::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  // The condition is tested before the deadline, so a zero timeout still gets one check.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::unique_ptr<Board> makeBoard(BoardKind kind, int series, int boardNumber) {
  if (kind == BoardKind::gadget) return std::make_unique<GadgetBoard>(series, boardNumber);
  return std::make_unique<UhidBoard>(series, boardNumber);
}

const char* kindName(BoardKind kind) { return kind == BoardKind::gadget ? "gadget" : "uhid"; }

}  // namespace vm
