// hidraw on a real kernel, driven with plain system calls against both kinds of board: what the
// Linux platform relies on (report framing, packets, the queue, the errors on unplug, the node
// numbers and the sysfs tree), shown here rather than assumed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "boards/board.h"
#include "boards/hidraw_sysfs.h"
#include "boards/uhid_board.h"

namespace {

using vm::Board;
using vm::BoardKind;
using vm::BoardMode;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRequestBytes = 65;
constexpr int kReplyWaitMs = 1000;

// A 65-byte request as the library writes it: report ID 0, then `head`, then filler 0xFF.
Bytes request(const Bytes& head) {
  Bytes bytes(kRequestBytes, 0xFF);
  bytes[0] = 0x00;
  std::copy(head.begin(), head.end(), bytes.begin() + 1);
  return bytes;
}

const Bytes kReadState = request({0x31});

long millisecondsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

class Channel {
 public:
  explicit Channel(const std::string& node) : fd_(open(node.c_str(), O_RDWR | O_CLOEXEC)) {}
  ~Channel() {
    if (fd_ >= 0) close(fd_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  ssize_t write(const Bytes& bytes) const { return ::write(fd_, bytes.data(), bytes.size()); }
  short poll(short events, int timeoutMs) const {
    pollfd entry{fd_, events, 0};
    return ::poll(&entry, 1, timeoutMs) > 0 ? entry.revents : 0;
  }
  // One read into a buffer of `size` bytes; the bytes read, or nullopt with errno set.
  std::optional<Bytes> read(std::size_t size = kRequestBytes) const {
    Bytes bytes(size);
    const ssize_t got = ::read(fd_, bytes.data(), bytes.size());
    if (got < 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
  }
  std::optional<Bytes> readReply() const {
    if (!(poll(POLLIN, kReplyWaitMs) & POLLIN)) return std::nullopt;
    return read();
  }
  // A whole round trip: write `bytes`, wait for the reply, read it.
  std::optional<Bytes> exchange(const Bytes& bytes) const {
    if (write(bytes) != static_cast<ssize_t>(bytes.size())) return std::nullopt;
    return readReply();
  }

 private:
  int fd_;
};

// The request as a board of this kind receives it: usbhid strips report ID 0 before the USB
// transfer; UHID hands the firmware the whole buffer hidraw got.
Bytes asDelivered(BoardKind kind, const Bytes& sent) {
  if (kind == BoardKind::uhid) return sent;
  return Bytes(sent.begin() + 1, sent.end());
}

class RawHidraw : public testing::TestWithParam<BoardKind> {
 protected:
  std::unique_ptr<Board> plugIn(int series = 0, int boardNumber = 1) {
    return vm::makeBoard(GetParam(), series, boardNumber);
  }
};

TEST_P(RawHidraw, ARequestGoesOutAsOneReportAndTheReplyComesBackAsSixtyFourBytes) {
  auto board = plugIn(1, 2);
  const std::string node = board->waitForNode();
  ASSERT_FALSE(node.empty());
  Channel channel(node);
  ASSERT_TRUE(channel.isOpen());

  // The whole 65 bytes are taken, report ID 0 included.
  ASSERT_EQ(channel.write(kReadState), 65);
  const auto reply = channel.readReply();
  ASSERT_TRUE(reply.has_value());
  Bytes expected(64, 0x00);
  expected[0] = 0x31;
  expected[1] = 9;
  EXPECT_EQ(*reply, expected) << "no report ID in front of an input report";

  const auto requests = board->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], asDelivered(GetParam(), kReadState));
}

TEST_P(RawHidraw, AWriteOneChangesWhatTheNextReadStateReturns) {
  auto board = plugIn();
  Channel channel(board->waitForNode());
  ASSERT_TRUE(channel.isOpen());

  const auto accepted = channel.exchange(request({0x33, 0x02, 0x01}));
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ((*accepted)[0], 0x33);
  EXPECT_EQ((*accepted)[1], 0x00);

  const auto state = channel.exchange(kReadState);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(Bytes(state->begin(), state->begin() + 7), (Bytes{0x31, 5, 0, 0, 1, 0, 0}));
  EXPECT_EQ(board->states(), (Bytes{0, 0, 1, 0, 0}));
}

TEST_P(RawHidraw, EachReadTakesOneReportAndAShortBufferLosesTheRestOfIt) {
  auto board = plugIn();
  Channel channel(board->waitForNode());
  ASSERT_TRUE(channel.isOpen());

  ASSERT_EQ(channel.write(request({0x33, 0x00, 0x01})), 65);
  ASSERT_EQ(channel.write(kReadState), 65);
  ASSERT_EQ(channel.write(kReadState), 65);
  ASSERT_TRUE(Board::waitFor([&] { return board->repliesSent() == 3; }));
  ASSERT_TRUE(Board::waitFor([&] { return channel.poll(POLLIN, 0) & POLLIN; }));

  // Three replies queued: a buffer larger than a report still gets exactly one.
  const auto first = channel.read(200);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ((*first)[0], 0x33);
  // A 10-byte buffer gets the first 10 bytes of the second reply...
  const auto part = channel.read(10);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(*part, (Bytes{0x31, 5, 1, 0, 0, 0, 0, 0, 0, 0}));
  // ... and the rest of it is gone: the next read is the third reply, from its start.
  ASSERT_TRUE(channel.poll(POLLIN, kReplyWaitMs) & POLLIN);
  const auto third = channel.read();
  ASSERT_TRUE(third.has_value());
  ASSERT_EQ(third->size(), 64u);
  EXPECT_EQ((*third)[0], 0x31);
  EXPECT_EQ((*third)[1], 5);
  EXPECT_EQ(channel.poll(POLLIN, 0) & POLLIN, 0);
}

// An input report shorter than the board's report descriptor says is sent by the board and
// dropped by the kernel: nothing reaches the node, and a whole report after it is read as usual.
TEST_P(RawHidraw, AShortInputReportNeverReachesTheNode) {
  auto board = plugIn();
  Channel channel(board->waitForNode());
  ASSERT_TRUE(channel.isOpen());
  int sent = 0;
  for (const std::size_t bytes : {1u, 2u, 63u}) {
    SCOPED_TRACE(bytes);
    board->shortenNextReply(bytes);
    ASSERT_EQ(channel.write(kReadState), 65);
    ASSERT_TRUE(Board::waitFor([&] { return board->repliesSent() == sent + 1; }));
    ++sent;
    EXPECT_EQ(channel.poll(POLLIN, kReplyWaitMs) & POLLIN, 0);
  }
  const auto whole = channel.exchange(kReadState);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), 64u);
  EXPECT_EQ((*whole)[0], 0x31);
}

TEST_P(RawHidraw, TheQueueOfAnOpenNodeHoldsSixtyThreeReports) {
  auto board = plugIn();
  Channel channel(board->waitForNode());
  ASSERT_TRUE(channel.isOpen());

  constexpr int kSent = 70;
  for (int k = 0; k < kSent; ++k) {
    ASSERT_EQ(channel.write(kReadState), 65) << "request " << k;
    // The gadget's endpoint queues four output reports: let the firmware keep up.
    ASSERT_TRUE(Board::waitFor([&] { return board->repliesSent() == k + 1; }));
  }
  // A gadget's last reply is sent once f_hid has queued it, and reaches the host a little later;
  // were it still on its way, it would arrive as soon as the first read below makes room.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int queued = 0;
  while (channel.poll(POLLIN, 100) & POLLIN) {
    ASSERT_TRUE(channel.read().has_value());
    ++queued;
  }
  EXPECT_EQ(queued, 63);
}

TEST_P(RawHidraw, ANodeOfAnUnpluggedBoardFailsEveryCallAndGoesAway) {
  auto board = plugIn();
  const std::string node = board->waitForNode();
  Channel channel(node);
  ASSERT_TRUE(channel.isOpen());
  ASSERT_EQ(channel.write(kReadState), 65);
  ASSERT_TRUE(Board::waitFor([&] { return channel.poll(POLLIN, 0) & POLLIN; }));

  const auto unplugged = Clock::now();
  board->unplug();
  ASSERT_TRUE(Board::waitFor([&] { return (channel.poll(POLLIN, 0) & POLLHUP) != 0; }));
  const long noticedMs = millisecondsSince(unplugged);
  EXPECT_EQ(channel.poll(POLLIN | POLLOUT, 0) & (POLLERR | POLLHUP), POLLERR | POLLHUP);
  std::printf("[ %s ] POLLHUP %ld ms after the unplug began\n", vm::kindName(GetParam()),
              noticedMs);

  // The reply that was queued is still read, then reads fail with EIO.
  const auto queued = channel.read();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->size(), 64u);
  EXPECT_FALSE(channel.read().has_value());
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(channel.write(kReadState), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_NE(access(node.c_str(), F_OK), 0);
  EXPECT_FALSE(vm::readAttribute("/sys/class/hidraw/" + node.substr(5) + "/dev").has_value());
}

TEST_P(RawHidraw, APluggedBackBoardGetsANewNodeWhileItsOldOneIsStillOpen) {
  auto board = plugIn();
  const std::string first = board->waitForNode();
  ASSERT_FALSE(first.empty());
  std::string second;
  {
    Channel stale(first);
    ASSERT_TRUE(stale.isOpen());
    board->unplug();
    ASSERT_TRUE(Board::waitFor([&] { return board->waitForNode({}).empty(); }));
    board->plug();
    second = board->waitForNode();
    ASSERT_FALSE(second.empty());
    // The old number is held until its last open file is closed.
    EXPECT_NE(second, first);
    Channel fresh(second);
    EXPECT_TRUE(fresh.exchange(kReadState).has_value());
    EXPECT_FALSE(stale.exchange(kReadState).has_value());
  }
  // With nothing open the number is free again: the next plug takes the lowest free one.
  board->unplug();
  ASSERT_TRUE(Board::waitFor([&] { return board->waitForNode({}).empty(); }));
  board->plug();
  EXPECT_EQ(board->waitForNode(), first);
}

TEST_P(RawHidraw, ASilentBoardTakesTheRequestAndNoReplyComes) {
  auto board = plugIn();
  Channel channel(board->waitForNode());
  ASSERT_TRUE(channel.isOpen());
  board->setMode(BoardMode::silent);

  EXPECT_EQ(channel.write(kReadState), 65);
  EXPECT_EQ(channel.poll(POLLIN, kReplyWaitMs), 0);
  EXPECT_TRUE(Board::waitFor([&] { return board->requests().size() == 1; }));
}

TEST_P(RawHidraw, SeveralBoardsAnswerEachOnItsOwnNode) {
  std::vector<std::unique_ptr<Board>> boards;
  boards.push_back(plugIn(0, 1));
  boards.push_back(plugIn(0, 2));
  boards.push_back(plugIn(1, 1));
  std::set<std::string> nodes;
  for (const auto& board : boards) {
    const std::string node = board->waitForNode();
    ASSERT_FALSE(node.empty());
    nodes.insert(node);
    const std::string hid = "/sys/class/hidraw/" + node.substr(5) + "/device/";
    char id[32];
    std::snprintf(id, sizeof id, "0003:00006B4D:0000%04X", board->productId());
    EXPECT_EQ(vm::ueventValue(hid + "uevent", "HID_ID"), std::string(id));
  }
  EXPECT_EQ(nodes.size(), 3u);
  for (const auto& board : boards) {
    Channel channel(board->waitForNode());
    const auto reply = channel.exchange(request({0x33, 0x00, 0x01}));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(board->states()[0], 1);
    EXPECT_EQ(board->repliesSent(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(BothKinds, RawHidraw, testing::Values(BoardKind::gadget, BoardKind::uhid),
                         [](const auto& test) { return std::string(vm::kindName(test.param)); });

// Where the hardware identifier's parts are: HID_ID in the hid device's uevent, and for a USB
// board idVendor, idProduct and bcdDevice in the USB device two levels above it.
TEST(RawHidrawSysfs, AGadgetBoardHasItsUsbDeviceTwoLevelsAboveTheHidDevice) {
  auto board = vm::makeBoard(BoardKind::gadget, 0, 3);
  const std::string node = board->waitForNode();
  ASSERT_FALSE(node.empty());
  const std::string hid = "/sys/class/hidraw/" + node.substr(5) + "/device/";
  EXPECT_EQ(vm::ueventValue(hid + "uevent", "HID_ID"), "0003:00006B4D:00001A33");
  EXPECT_EQ(vm::readAttribute(hid + "../idVendor"), std::nullopt) << "the interface has none";
  EXPECT_EQ(vm::readAttribute(hid + "../../idVendor"), "6b4d");
  EXPECT_EQ(vm::readAttribute(hid + "../../idProduct"), "1a33");
  EXPECT_EQ(vm::readAttribute(hid + "../../bcdDevice"), "0100");
}

TEST(RawHidrawSysfs, AUhidBoardHasNoUsbDeviceAboveIt) {
  auto board = vm::makeBoard(BoardKind::uhid, 0, 3);
  const std::string node = board->waitForNode();
  ASSERT_FALSE(node.empty());
  std::string path = "/sys/class/hidraw/" + node.substr(5) + "/device";
  EXPECT_EQ(vm::ueventValue(path + "/uevent", "HID_ID"), "0003:00006B4D:00001A33");
  for (int level = 0; level < 6; ++level, path += "/..") {
    EXPECT_FALSE(vm::readAttribute(path + "/bcdDevice").has_value()) << path;
  }
}

TEST(RawHidrawNumbers, NodesPastHidraw9AreNumberedInOrderOfArrival) {
  std::vector<std::unique_ptr<Board>> boards;
  std::vector<int> numbers;
  for (int k = 0; k < 12; ++k) {
    boards.push_back(vm::makeBoard(BoardKind::uhid, k % 2, 1 + k % 5));
    const std::string node = boards.back()->waitForNode();
    ASSERT_FALSE(node.empty());
    numbers.push_back(vm::hidrawNumber(node));
  }
  // Each new node takes the lowest free number.
  for (std::size_t k = 1; k < numbers.size(); ++k) EXPECT_EQ(numbers[k], numbers[k - 1] + 1);
  EXPECT_GE(numbers.back(), 11);
  // The class directory does not list them in numeric order: a reader sorts them itself.
  std::printf("[ numbers ] /sys/class/hidraw lists:");
  for (const int number : vm::hidrawNumbersAsListed()) std::printf(" %d", number);
  std::printf("\n");

  boards[3].reset();
  boards.push_back(vm::makeBoard(BoardKind::uhid, 0, 1));
  EXPECT_EQ(vm::hidrawNumber(boards.back()->waitForNode()), numbers[3]);
}

// A UHID board's firmware sees the node's first open and last close, not every open file.
TEST(RawHidrawChannels, UhidSeesTheFirstOpenAndTheLastClose) {
  vm::UhidBoard board(0, 1);
  const std::string node = board.waitForNode();
  ASSERT_FALSE(node.empty());
  EXPECT_EQ(board.opens(), 0);
  {
    Channel one(node);
    ASSERT_TRUE(Board::waitFor([&] { return board.opens() == 1; }));
    {
      Channel two(node);
      ASSERT_TRUE(two.isOpen());
    }
    EXPECT_FALSE(
        Board::waitFor([&] { return board.closes() > 0; }, std::chrono::milliseconds(100)));
    EXPECT_EQ(board.opens(), 1);
  }
  EXPECT_TRUE(Board::waitFor([&] { return board.closes() == 1; }));
}

// Over usbhid an output report is a synchronous interrupt transfer inside write(): once the
// gadget's endpoint has no request queued, write() waits for the USB stack's own timeout, and
// poll() still says the node is writable.
TEST(RawHidrawStopsReading, AGadgetThatStopsReadingBlocksWriteForTheUsbTimeout) {
  auto board = vm::makeBoard(BoardKind::gadget, 0, 1);
  Channel channel(board->waitForNode());
  ASSERT_TRUE(channel.isOpen());
  board->setMode(BoardMode::stopsReading);

  long longestMs = 0;
  int taken = 0;
  for (int k = 0; k < 8; ++k) {
    EXPECT_TRUE(channel.poll(POLLOUT, 0) & POLLOUT) << "write " << k;
    const auto start = Clock::now();
    const ssize_t written = channel.write(kReadState);
    const int error = errno;
    const long ms = millisecondsSince(start);
    std::printf("[ stops reading ] write %d: %zd (%s) after %ld ms\n", k, written,
                written < 0 ? std::strerror(error) : "ok", ms);
    longestMs = std::max(longestMs, ms);
    if (written < 0) break;
    ++taken;
  }
  EXPECT_GT(taken, 0);
  EXPECT_LT(taken, 8) << "a write should have failed once the endpoint's queue was full";
  EXPECT_GT(longestMs, 2000) << "the kernel's write waited no longer than the library's bound";
}

TEST(RawHidrawStopsReading, AUhidBoardThatStopsReadingNeverBlocksWrite) {
  vm::UhidBoard board(0, 1);
  Channel channel(board.waitForNode());
  ASSERT_TRUE(channel.isOpen());
  board.setMode(BoardMode::stopsReading);
  long longestMs = 0;
  for (int k = 0; k < 100; ++k) {
    const auto start = Clock::now();
    ASSERT_EQ(channel.write(kReadState), 65) << "write " << k;
    longestMs = std::max(longestMs, millisecondsSince(start));
  }
  std::printf("[ stops reading ] uhid: 100 writes, the longest %ld ms\n", longestMs);
  EXPECT_EQ(channel.poll(POLLIN, 0) & POLLIN, 0);
}

}  // namespace
