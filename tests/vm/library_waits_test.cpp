// How long the library's calls wait on a real kernel when a board stops answering or stops taking
// reports, each call measured and held to what include/mirdane.h states: a command within three
// bounds (two when the last exchange on its channel did not fail), an open within two per probe
// through a channel opened for it and three through the board's own, and on Linux the one write
// the library cannot cut short, the first on a node with no earlier timeout, within the USB
// stack's own timeout.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "library_fixture.h"

namespace {

using vm::Board;
using vm::BoardKind;
using vm::BoardMode;
using vm::kBound;
using vm::kSlack;
using vm::LibraryTest;
using vm::LibraryTestOnEachKind;
using vm::Milliseconds;
using vm::timed;

// How long usbhid lets an output report's transfer wait before it fails it.
constexpr Milliseconds kUsbTimeout{5000};

// One measured call: its name, its result and how long it took, printed for the record, and
// checked against the most it may take.
struct Measured {
  int result;
  Milliseconds took;
};

Measured measure(const std::string& what, Milliseconds most, const std::function<int()>& call) {
  Measured measured{0, {}};
  measured.took = timed([&] { measured.result = call(); });
  std::printf("[ waits ] %-52s %3d after %5lld ms (at most %lld)\n", what.c_str(), measured.result,
              static_cast<long long>(measured.took.count()), static_cast<long long>(most.count()));
  EXPECT_LT(measured.took, most) << what;
  return measured;
}

int opened(MirdaneHandle handle) { return handle != nullptr ? 1 : 0; }

// A silent board takes every request and answers none. The first command fails after one bound,
// the later ones wait one more for the late reply; the open probes the board's own channel, then
// drops it; a fresh open probes through a channel of its own.
TEST_P(LibraryTestOnEachKind, EveryCallOnASilentBoardReturnsWithinItsBound) {
  Board& board = plug(0, 2);
  const MirdaneHandle handle = lib.open(nullptr, 0, 2);
  ASSERT_NE(handle, nullptr);
  board.setMode(BoardMode::silent);
  const std::string kind = vm::kindName(GetParam());
  std::uint8_t values[5] = {1, 0, 1, 0, 1};
  std::uint8_t states[5];

  EXPECT_EQ(measure(kind + " silent: first write one", 2 * kBound + kSlack,
                    [&] { return lib.writeOne(handle, 0, 2, 1, 1); })
                .result,
            -1);
  EXPECT_EQ(measure(kind + " silent: write all", 3 * kBound + kSlack,
                    [&] { return lib.writeAll(handle, 0, 2, values, 5); })
                .result,
            -1);
  EXPECT_EQ(measure(kind + " silent: read", 3 * kBound + kSlack,
                    [&] { return lib.read(handle, 0, 2, states, 5); })
                .result,
            -1);
  EXPECT_EQ(measure(kind + " silent: write one again", 3 * kBound + kSlack,
                    [&] { return lib.writeOne(handle, 0, 2, 1, 1); })
                .result,
            -1);
  EXPECT_EQ(measure(kind + " silent: open, through its own channel", 3 * kBound + kSlack,
                    [&] { return opened(lib.open(nullptr, 0, 2)); })
                .result,
            0);
  EXPECT_EQ(measure(kind + " silent: close of the dropped handle", kBound,
                    [&] { return lib.close(handle, 0, 2); })
                .result,
            -1);
  EXPECT_EQ(measure(kind + " silent: open, through a new channel", 2 * kBound + kSlack,
                    [&] { return opened(lib.open(nullptr, 0, 2)); })
                .result,
            0);
  // Every one of those requests reached the board.
  EXPECT_EQ(board.requests().size(), 7u);

  board.setMode(BoardMode::normal);
  const MirdaneHandle again = lib.open(nullptr, 0, 2);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(lib.writeOne(again, 0, 2, 3, 1), 0);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, LibraryTestOnEachKind,
                         testing::Values(BoardKind::gadget, BoardKind::uhid),
                         vm::kindParameterName);

// A gadget whose firmware stops reading: the endpoint takes four more output reports, then the
// kernel holds each write for the USB stack's timeout. The first command's reply does not come,
// so from then on the library writes from a helper and gives up after one bound.
TEST_F(LibraryTest, EveryCallOnAGadgetThatStopsTakingReportsReturnsWithinItsBound) {
  Board& board = plug(BoardKind::gadget, 0, 1);
  const MirdaneHandle handle = lib.open(nullptr, 0, 1);
  ASSERT_NE(handle, nullptr);
  board.setMode(BoardMode::stopsReading);

  for (int call = 1; call <= 8; ++call) {
    const Milliseconds most = (call == 1 ? 2 : 3) * kBound + kSlack;
    EXPECT_EQ(measure("stops taking reports: write one #" + std::to_string(call), most,
                      [&] { return lib.writeOne(handle, 0, 1, 1, 1); })
                  .result,
              -1);
  }
  EXPECT_EQ(measure("stops taking reports: open, through its own channel", 3 * kBound + kSlack,
                    [&] { return opened(lib.open(nullptr, 0, 1)); })
                .result,
            0);
  // Its open() waits for whichever of the board's writes the kernel still holds, and the calls
  // before may have left one just begun.
  EXPECT_EQ(
      measure("stops taking reports: open, through a new channel",
              kUsbTimeout + 2 * kBound + kSlack, [&] { return opened(lib.open(nullptr, 0, 1)); })
          .result,
      0);
  // The last write the kernel holds ends within its timeout, and the unload waits for it.
  measure("stops taking reports: unload", kUsbTimeout + kSlack,
          [&] { return lib.unload() ? 0 : -1; });
}

// Writes four requests at `node` and closes it again, as another program would: with them the
// endpoint of a gadget that stopped reading has taken all it can, and the next write waits.
void fillEndpoint(const std::string& node) {
  const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::uint8_t request[65] = {0x00, 0x31};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(write(fd, request, sizeof request), static_cast<ssize_t>(sizeof request));
  }
  close(fd);
}

// The write the library cannot bound: the first on a node with no earlier timeout, to a gadget
// whose endpoint is already full, is held for the USB stack's timeout. The kernel's hidraw
// driver holds a lock shared by every node through such a write, and opening or closing any node
// takes it alone: an open or close of another board waits for the write, and so does a command
// on another board that comes while such an open is waiting. A second write to the full endpoint
// is given up by the library after one bound, and is held by the kernel as long again.
TEST_F(LibraryTest, AWriteTheKernelHoldsHoldsUpOpensAndClosesOfOtherBoards) {
  Board& gadget = plug(BoardKind::gadget, 0, 1);
  plug(BoardKind::uhid, 1, 1);
  plug(BoardKind::uhid, 1, 2);
  const MirdaneHandle held = lib.open(nullptr, 0, 1);
  const MirdaneHandle other = lib.open(nullptr, 1, 1);
  ASSERT_NE(held, nullptr);
  ASSERT_NE(other, nullptr);
  gadget.setMode(BoardMode::stopsReading);
  fillEndpoint(gadget.waitForNode());
  // An open waits for the write, then probes within two bounds; a command queued behind such
  // an open waits for both.
  const Milliseconds openBehindWrite = kUsbTimeout + 2 * kBound + kSlack;

  std::future<Measured> first = std::async(std::launch::async, [&] {
    return measure("full endpoint: first write one", kUsbTimeout + kSlack,
                   [&] { return lib.writeOne(held, 0, 1, 1, 1); });
  });
  // Lets the write reach the kernel.
  std::this_thread::sleep_for(Milliseconds(200));
  std::uint8_t states[9];
  EXPECT_EQ(measure("meanwhile: write one on another board", kBound,
                    [&] { return lib.writeOne(other, 1, 1, 2, 1); })
                .result,
            0);
  EXPECT_EQ(measure("meanwhile: read another board", kBound,
                    [&] { return lib.read(other, 1, 1, states, 9); })
                .result,
            0);
  MirdaneHandle third = nullptr;
  std::future<Measured> opening = std::async(std::launch::async, [&] {
    return measure("meanwhile: open a third board", openBehindWrite,
                   [&] { return opened(third = lib.open(nullptr, 1, 2)); });
  });
  std::this_thread::sleep_for(Milliseconds(200));
  EXPECT_EQ(measure("meanwhile: write one on another, the open waiting", openBehindWrite,
                    [&] { return lib.writeOne(other, 1, 1, 3, 1); })
                .result,
            0);
  EXPECT_EQ(opening.get().result, 1);
  const Measured firstWrite = first.get();
  EXPECT_EQ(firstWrite.result, -1);
  EXPECT_GT(firstWrite.took, kUsbTimeout - kSlack) << "the kernel did not hold the write";

  EXPECT_EQ(measure("full endpoint: second write one", 3 * kBound + kSlack,
                    [&] { return lib.writeOne(held, 0, 1, 1, 1); })
                .result,
            -1);
  EXPECT_EQ(measure("while the kernel holds it: close the third board", kUsbTimeout + kSlack,
                    [&] { return lib.close(third, 1, 2); })
                .result,
            0);
  EXPECT_EQ(measure("full endpoint: open, through its own channel", 3 * kBound + kSlack,
                    [&] { return opened(lib.open(nullptr, 0, 1)); })
                .result,
            0);
  // Unplugging ends the write the kernel still holds, so the unload need not wait for it.
  gadget.unplug();
}

}  // namespace
