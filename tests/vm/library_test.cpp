// The behaviour suite through the real libmirdane.so on a real kernel: the five functions against
// USB gadget and UHID boards, the bytes each board's firmware receives, several boards at once,
// node numbers past hidraw9, unplugging, re-plugging and moving a board, and the channels left
// open at unload.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "boards/hidraw_sysfs.h"
#include "boards/uhid_board.h"
#include "library_fixture.h"
#include "twin_boards.h"

namespace {

using vm::Board;
using vm::BoardKind;
using vm::Bytes;
using vm::kBound;
using vm::LibraryTest;
using vm::LibraryTestOnEachKind;
using vm::requestAsReceived;
using vm::timed;

bool nodeExists(const std::string& node) {
  return vm::readAttribute("/sys/class/hidraw/" + node.substr(5) + "/dev").has_value();
}

// A whole session on each series: every request exactly as the board's firmware received it,
// and the state bytes the board sent back.
TEST_P(LibraryTestOnEachKind, TypicalUseSendsTheExactReportsOnEachSeries) {
  struct Case {
    int series;
    int number;
    std::uint8_t outputs;
  };
  for (const Case item : {Case{0, 1, 5}, Case{1, 3, 9}}) {
    SCOPED_TRACE(item.series);
    Board& board = plug(item.series, item.number);
    const MirdaneHandle handle = lib.open(nullptr, item.series, item.number);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(lib.open(nullptr, item.series, item.number), handle);

    EXPECT_EQ(lib.writeOne(handle, item.series, item.number, 3, 1), 0);
    std::uint8_t values[9] = {1, 0, 7, 0, 1, 0, 1, 0, 1};
    EXPECT_EQ(lib.writeAll(handle, item.series, item.number, values, item.outputs), 0);
    std::array<std::uint8_t, 9> states{};
    EXPECT_EQ(lib.read(handle, item.series, item.number, states.data(), item.outputs), 0);
    EXPECT_EQ(lib.close(handle, item.series, item.number), 0);
    EXPECT_EQ(lib.close(handle, item.series, item.number), -1);

    // Sized first: appending to the two-byte vector trips GCC 12's -Warray-bounds at -O2.
    Bytes writeAll(2 + std::size_t{item.outputs});
    writeAll[0] = 0x32;
    writeAll[1] = item.outputs;
    std::copy(values, values + item.outputs, writeAll.begin() + 2);
    const BoardKind kind = GetParam();
    const std::vector<Bytes> expected = {
        requestAsReceived(kind, {0x31}),                // the scan's probe
        requestAsReceived(kind, {0x31}),                // the second open checks the board again
        requestAsReceived(kind, {0x33, 0x02, 0x01}),    // output 3 on
        requestAsReceived(kind, writeAll),              // every output, made 0 or 1
        requestAsReceived(kind, {0x31, item.outputs}),  // read state
    };
    EXPECT_EQ(board.requests(), expected);
    EXPECT_EQ(values[2], 1);
    const std::vector<std::uint8_t> held = board.states();
    for (std::size_t k = 0; k < item.outputs; ++k) {
      EXPECT_EQ(states[k], values[k]) << k;
      EXPECT_EQ(held[k], values[k]) << k;
    }
  }
}

// Unplugged while open: commands fail at once, the next open drops the channel, and once the
// board is back the next open finds it.
TEST_P(LibraryTestOnEachKind, AnUnpluggedBoardFailsAtOnceAndIsFoundAgainOnceBack) {
  Board& board = plug(1, 1);
  const MirdaneHandle handle = lib.open(nullptr, 1, 1);
  ASSERT_NE(handle, nullptr);
  board.unplug();
  ASSERT_TRUE(Board::waitFor([&] { return board.waitForNode({}).empty(); }));
  const vm::Milliseconds took = timed([&] {
    EXPECT_EQ(lib.writeOne(handle, 1, 1, 1, 1), -1);
    std::uint8_t states[9];
    EXPECT_EQ(lib.read(handle, 1, 1, states, 9), -1);
  });
  EXPECT_LT(took, kBound);
  std::printf("[ %s ] two commands on an unplugged board: %lld ms\n", vm::kindName(GetParam()),
              static_cast<long long>(took.count()));
  EXPECT_EQ(lib.open(nullptr, 1, 1), nullptr);
  EXPECT_EQ(lib.close(handle, 1, 1), -1);  // the open dropped it

  board.plug();
  ASSERT_FALSE(board.waitForNode().empty());
  const MirdaneHandle again = lib.open(nullptr, 1, 1);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(lib.writeOne(again, 1, 1, 7, 1), 0);
  EXPECT_EQ(board.states()[6], 1);
}

// Unplugged and plugged in again while the library still holds its old node, so the board comes
// back at a new one: the first open replaces the dead channel with a working one at the new
// node, and the old node goes once the library has closed it.
TEST_P(LibraryTestOnEachKind, TheFirstOpenAfterAMoveGivesAWorkingHandleAtTheNewNode) {
  Board& board = plug(0, 4);
  const std::string oldNode = board.waitForNode();
  const MirdaneHandle handle = lib.open(nullptr, 0, 4);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(lib.writeOne(handle, 0, 4, 1, 1), 0);

  board.unplug();
  ASSERT_TRUE(Board::waitFor([&] { return board.waitForNode({}).empty(); }));
  board.plug();
  const std::string newNode = board.waitForNode();
  ASSERT_FALSE(newNode.empty());
  ASSERT_NE(newNode, oldNode) << "the library's open channel holds the old number";

  MirdaneHandle moved = nullptr;
  const vm::Milliseconds took = timed([&] { moved = lib.open(nullptr, 0, 4); });
  ASSERT_NE(moved, nullptr);
  std::printf("[ %s ] the open after the move (%s to %s): %lld ms\n", vm::kindName(GetParam()),
              oldNode.c_str(), newNode.c_str(), static_cast<long long>(took.count()));
  EXPECT_LT(took, 2 * kBound);
  EXPECT_EQ(lib.writeOne(moved, 0, 4, 5, 1), 0);
  EXPECT_EQ(board.states(), (Bytes{1, 0, 0, 0, 1}));
  EXPECT_TRUE(Board::waitFor([&] { return !nodeExists(oldNode); }))
      << "the dead channel on " << oldNode << " was not closed";
  EXPECT_EQ(lib.close(moved, 0, 4), 0);
}

// A board closed and unplugged leaves its number to the next board plugged in: the closed slot's
// recorded path names the old device, not the number, so the new board opens.
TEST_P(LibraryTestOnEachKind, ANodeNumberAClosedBoardHadGoesToAnotherBoard) {
  Board& first = plug(0, 1);
  const std::string node = first.waitForNode();
  const MirdaneHandle closed = lib.open(nullptr, 0, 1);
  ASSERT_NE(closed, nullptr);
  ASSERT_EQ(lib.close(closed, 0, 1), 0);
  first.unplug();
  ASSERT_TRUE(Board::waitFor([&] { return !nodeExists(node); }));

  Board& second = plug(0, 2);
  ASSERT_EQ(second.waitForNode(), node) << "the kernel gave the second board another number";
  const MirdaneHandle handle = lib.open(nullptr, 0, 2);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(lib.writeOne(handle, 0, 2, 2, 1), 0);
  EXPECT_EQ(second.states(), (Bytes{0, 1, 0, 0, 0}));
  EXPECT_EQ(lib.open(nullptr, 0, 1), nullptr);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, LibraryTestOnEachKind,
                         testing::Values(BoardKind::gadget, BoardKind::uhid),
                         vm::kindParameterName);

// Gadget and UHID boards of both series at once: each handle reaches its own board only.
TEST_F(LibraryTest, SeveralBoardsOfBothKindsAtOnce) {
  struct Placed {
    Board* board;
    int series;
    int number;
    int output;
    MirdaneHandle handle;
  };
  std::vector<Placed> placed = {{&plug(BoardKind::gadget, 0, 1), 0, 1, 2, nullptr},
                                {&plug(BoardKind::gadget, 1, 2), 1, 2, 9, nullptr},
                                {&plug(BoardKind::uhid, 0, 2), 0, 2, 4, nullptr},
                                {&plug(BoardKind::uhid, 1, 1), 1, 1, 6, nullptr}};
  for (Placed& each : placed) {
    each.handle = lib.open(nullptr, each.series, each.number);
    ASSERT_NE(each.handle, nullptr) << each.series << ":" << each.number;
  }
  for (std::size_t k = 0; k < placed.size(); ++k) {
    for (std::size_t other = 0; other < k; ++other) {
      EXPECT_NE(placed[k].handle, placed[other].handle);
    }
  }
  for (const Placed& each : placed) {
    EXPECT_EQ(lib.writeOne(each.handle, each.series, each.number, each.output, 1), 0);
  }
  EXPECT_EQ(lib.writeOne(placed[0].handle, 1, 2, 1, 1), -1);  // another board's handle
  EXPECT_EQ(lib.open(nullptr, 1, 5), nullptr);                // not present

  for (const Placed& each : placed) {
    SCOPED_TRACE(vm::kindName(each.board->kind()));
    Bytes expected(each.series == 0 ? 5 : 9, 0);
    expected[static_cast<std::size_t>(each.output - 1)] = 1;
    EXPECT_EQ(each.board->states(), expected);
    // The probe and the one command: no other board's request reached it.
    EXPECT_EQ(each.board->requests().size(), 2u);
  }
}

// More than ten nodes, and two boards with one product id: the one at the lower node number is
// found, in numeric order (as text hidraw1x would come before hidraw2-9, and sysfs lists them in
// neither order); once it is unplugged and closed, the one at the high number is found, a USB
// gadget past hidraw9. The other devices are never written to.
TEST_F(LibraryTest, NodesPastHidraw9AreSearchedInNumericOrder) {
  std::vector<Board*> others;
  for (int k = 0; k < 2; ++k) others.push_back(&plug(BoardKind::uhid, 1, 2 + k));
  Board& low = plug(BoardKind::uhid, 0, 1);
  while (vm::hidrawNumbersAsListed().size() < 12) {
    others.push_back(&plug(BoardKind::uhid, 1, 4 + static_cast<int>(others.size() % 2)));
  }
  Board& high = plug(BoardKind::gadget, 0, 1);
  const int lowNumber = vm::hidrawNumber(low.waitForNode());
  const int highNumber = vm::hidrawNumber(high.waitForNode());
  std::printf("[ numbers ] the board at hidraw%d and its twin at hidraw%d, %zu nodes\n", lowNumber,
              highNumber, vm::hidrawNumbersAsListed().size());
  ASSERT_GE(lowNumber, 2);
  ASSERT_LE(lowNumber, 9);
  ASSERT_GE(highNumber, 10);

  mirdane::test_support::TwinBoards<Board> twins{low, high, {}};
  for (const Board* other : others) twins.others.push_back(other);
  mirdane::test_support::expectTheLowerNodeFirstThenItsTwin(lib, twins);
}

// The count the UHID firmware keeps: the node's first open and last close (an open makes two
// channels in turn, one for its probe and the board's own). Boards still open at unload are
// closed by it; a board closed earlier, or dropped by an open it failed, is closed already.
TEST_F(LibraryTest, UnloadingClosesEveryChannelStillOpen) {
  std::vector<vm::UhidBoard*> open;
  for (int number = 1; number <= 3; ++number) {
    open.push_back(&dynamic_cast<vm::UhidBoard&>(plug(BoardKind::uhid, 1, number)));
  }
  auto& closed = dynamic_cast<vm::UhidBoard&>(plug(BoardKind::uhid, 0, 1));
  auto& dropped = dynamic_cast<vm::UhidBoard&>(plug(BoardKind::uhid, 0, 2));

  for (int number = 1; number <= 3; ++number) ASSERT_NE(lib.open(nullptr, 1, number), nullptr);
  const MirdaneHandle closedHandle = lib.open(nullptr, 0, 1);
  ASSERT_NE(closedHandle, nullptr);
  EXPECT_EQ(lib.close(closedHandle, 0, 1), 0);
  ASSERT_NE(lib.open(nullptr, 0, 2), nullptr);
  dropped.setMode(vm::BoardMode::silent);
  EXPECT_EQ(lib.open(nullptr, 0, 2), nullptr);

  const auto stillOpen = [](const vm::UhidBoard& board) { return board.opens() - board.closes(); };
  for (const vm::UhidBoard* board : open) {
    EXPECT_TRUE(Board::waitFor([&] { return stillOpen(*board) == 1; })) << board->serial();
  }
  EXPECT_TRUE(Board::waitFor([&] { return stillOpen(closed) == 0; }));
  EXPECT_TRUE(Board::waitFor([&] { return stillOpen(dropped) == 0; }));
  const int closedOpens = closed.opens();

  ASSERT_TRUE(lib.unload());
  for (const vm::UhidBoard* board : open) {
    EXPECT_TRUE(Board::waitFor([&] { return stillOpen(*board) == 0; })) << board->serial();
  }
  EXPECT_EQ(closed.opens(), closedOpens);

  // Loaded again, the library starts with nothing open and finds the boards anew.
  ASSERT_TRUE(lib.load());
  const MirdaneHandle again = lib.open(nullptr, 1, 1);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(lib.writeOne(again, 1, 1, 3, 1), 0);
  EXPECT_EQ(open[0]->states()[2], 1);
}

}  // namespace
