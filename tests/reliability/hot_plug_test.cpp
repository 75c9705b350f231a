// Boards that go away while open, come back, or answer too late.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board/exchange.h"
#include "board/slot_table.h"
#include "library_checks.h"
#include "mirdane.h"
#include "platform/sim/sim_world.h"

namespace mirdane::reliability {

using namespace checks;
namespace {

using Bytes = std::vector<std::uint8_t>;

// An exchange is a write and a read, each waiting at most one bound.
constexpr std::uint64_t kMostWaitPerExchange = 2 * kWaitBoundMilliseconds;

class HotPlugTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }

  void TearDown() override {
    EXPECT_EQ(stateProblem(), "");
    EXPECT_EQ(unloadProblem(), "");
    for (std::uint32_t wait : sim::waitsRequested()) EXPECT_EQ(wait, kWaitBoundMilliseconds);
  }

  static void fresh() {
    sim::reset();
    loadLibrary();
  }

  // Every command on the board fails, each within the bounds of one exchange.
  static void everyCommandFailsPromptly(MirdaneHandle h, int series, int board) {
    const int outputs = series == 0 ? 5 : 9;
    const auto n = static_cast<std::size_t>(outputs);
    Bytes values(9, 1);
    Bytes buffer(9, 0xEE);
    for (int round = 0; round < 2; ++round) {
      std::uint64_t before = sim::simulatedWaitMilliseconds();
      EXPECT_EQ(writeRelayOutput(h, series, board, 1, 1), -1);
      EXPECT_LE(sim::simulatedWaitMilliseconds() - before, kMostWaitPerExchange);
      before = sim::simulatedWaitMilliseconds();
      EXPECT_EQ(writeRelayOutputAll(h, series, board, values.data(), outputs), -1);
      EXPECT_LE(sim::simulatedWaitMilliseconds() - before, kMostWaitPerExchange);
      before = sim::simulatedWaitMilliseconds();
      EXPECT_EQ(readRelayData(h, series, board, buffer.data(), outputs), -1);
      EXPECT_LE(sim::simulatedWaitMilliseconds() - before, kMostWaitPerExchange);
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + outputs), Bytes(n, 0));
      // A failed command keeps the channel with the caller.
      EXPECT_EQ(slotAt(series, board).channel.handle, h);
    }
  }

  // The handle drives the board at `path`: a write lands and a read sees it.
  static void handleWorks(MirdaneHandle h, int series, int board, const std::u16string& path) {
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(writeRelayOutput(h, series, board, 2, 1), 0);
    EXPECT_EQ(sim::boardState(path).at(1), 1);
    Bytes buffer(5, 0xEE);
    EXPECT_EQ(readRelayData(h, series, board, buffer.data(), 5), 0);
    const Bytes state = sim::boardState(path);
    EXPECT_EQ(buffer, Bytes(state.begin(), state.begin() + 5));
    EXPECT_EQ(stateProblem(), "");
  }

  // openMirdane gives up on the board: NULL, the old channel closed, the slot closed and empty.
  static void openDropsTheBoard(MirdaneHandle old, int series, int board) {
    const std::uint64_t before = sim::simulatedWaitMilliseconds();
    EXPECT_EQ(openMirdane(nullptr, series, board), nullptr);
    EXPECT_LE(sim::simulatedWaitMilliseconds() - before, kMostWaitPerExchange);
    EXPECT_FALSE(sim::channelIsOpen(old));
    EXPECT_EQ(slotAt(series, board).channel.handle, platform::noChannel());
    EXPECT_EQ(slotAt(series, board).isOpen, 0);
    EXPECT_EQ(recordedPath(slotAt(series, board)), u"");
    EXPECT_EQ(stateProblem(), "");
  }
};

// The ways a board can be lost while open, and how it comes back.
struct Loss {
  const char* name;
  void (*lose)(const std::u16string& path);
  void (*restore)(int series, int board, const std::u16string& path);
};

sim::BoardBehaviour behaving(bool sim::BoardBehaviour::*flag) {
  sim::BoardBehaviour how;
  how.*flag = true;
  return how;
}

const Loss kLosses[] = {
    {"unplugged", [](const std::u16string& path) { sim::removeInterface(path); },
     [](int series, int board, const std::u16string& path) {
       sim::addInterface({sim::boardHardwareIds(series, board), path});
     }},
    {"stops answering",
     [](const std::u16string& path) {
       sim::setBehaviour(path, behaving(&sim::BoardBehaviour::neverAnswers));
     },
     [](int, int, const std::u16string& path) { sim::setBehaviour(path, {}); }},
    {"writes stall",
     [](const std::u16string& path) {
       sim::setBehaviour(path, behaving(&sim::BoardBehaviour::writeTimesOut));
     },
     [](int, int, const std::u16string& path) { sim::setBehaviour(path, {}); }},
    {"reads fail",
     [](const std::u16string& path) {
       sim::setBehaviour(path, behaving(&sim::BoardBehaviour::failRead));
     },
     [](int, int, const std::u16string& path) { sim::setBehaviour(path, {}); }},
};

TEST_F(HotPlugTest, BoardLostWhileOpenFailsPromptlyThenIsFoundAgain) {
  for (const Loss& loss : kLosses) {
    SCOPED_TRACE(loss.name);
    fresh();
    sim::addDemoBoard(0, 2);  // a neighbour that must stay untouched
    sim::addDemoBoard(0, 1);
    const std::u16string path = sim::demoBoardPath(0, 1);
    const MirdaneHandle neighbour = openMirdane(nullptr, 0, 2);
    const MirdaneHandle h = openMirdane(nullptr, 0, 1);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(neighbour, nullptr);

    loss.lose(path);
    everyCommandFailsPromptly(h, 0, 1);
    openDropsTheBoard(h, 0, 1);
    EXPECT_EQ(slotAt(0, 2).channel.handle, neighbour);

    loss.restore(0, 1, path);
    const MirdaneHandle again = openMirdane(nullptr, 0, 1);
    handleWorks(again, 0, 1, path);
    EXPECT_EQ(recordedPath(slotAt(0, 1)), path);
    EXPECT_EQ(closeMirdane(again, 0, 1), 0);
    EXPECT_EQ(closeMirdane(neighbour, 0, 2), 0);
    EXPECT_EQ(unloadProblem(), "");
  }
}

TEST_F(HotPlugTest, PluggedBackAtANewPathIsFoundThere) {
  sim::addDemoBoard(1, 3);
  const std::u16string oldPath = sim::demoBoardPath(1, 3);
  const MirdaneHandle h = openMirdane(nullptr, 1, 3);
  ASSERT_NE(h, nullptr);
  sim::removeInterface(oldPath);
  everyCommandFailsPromptly(h, 1, 3);
  openDropsTheBoard(h, 1, 3);

  // Another USB port: same identifier, new interface path.
  const std::u16string newPath = oldPath + u"#port2";
  sim::addInterface({sim::boardHardwareIds(1, 3), newPath});
  sim::addBoard(newPath, 9);
  const MirdaneHandle again = openMirdane(nullptr, 1, 3);
  handleWorks(again, 1, 3, newPath);
  EXPECT_EQ(recordedPath(slotAt(1, 3)), newPath);
}

// Moved to another USB port while open: the scan finds the board through a fresh channel at its
// new path. The first open after the move must see that the caller's channel is dead and hand out
// a channel to the new path.
TEST_F(HotPlugTest, MovedToAnotherPortWhileOpenIsReopenedThereByTheFirstOpen) {
  struct Move {
    const char* name;
    bool oldPathListedAgain;  // the old path comes back after the new one (a dead channel still)
  };
  const Move kMoves[] = {{"old path gone", false}, {"old path listed again after the new", true}};
  for (const Move& move : kMoves) {
    SCOPED_TRACE(move.name);
    fresh();
    sim::addDemoBoard(0, 3);
    const std::u16string oldPath = sim::demoBoardPath(0, 3);
    const MirdaneHandle h = openMirdane(nullptr, 0, 3);
    ASSERT_NE(h, nullptr);

    sim::removeInterface(oldPath);
    const std::u16string newPath = oldPath + u"#port2";
    sim::addInterface({sim::boardHardwareIds(0, 3), newPath});
    sim::addBoard(newPath, 5);
    if (move.oldPathListedAgain) sim::addInterface({sim::boardHardwareIds(0, 3), oldPath});

    const std::uint64_t before = sim::simulatedWaitMilliseconds();
    const MirdaneHandle again = openMirdane(nullptr, 0, 3);
    EXPECT_LE(sim::simulatedWaitMilliseconds() - before, kMostWaitPerExchange);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, h);
    EXPECT_FALSE(sim::channelIsOpen(h)) << "the dead channel is closed";
    EXPECT_EQ(writeRelayOutput(h, 0, 3, 1, 1), -1);
    handleWorks(again, 0, 3, newPath);
    EXPECT_EQ(recordedPath(slotAt(0, 3)), newPath);
    EXPECT_EQ(openMirdane(nullptr, 0, 3), again);
  }
}

// Unplugged and back before the host notices: the old channel stays dead. The next open probes
// through it, fails, drops it and goes on past the board; the open after that finds it.
TEST_F(HotPlugTest, PluggedBackBeforeTheNextOpenNeedsOneFailedOpen) {
  sim::addDemoBoard(0, 4);
  const std::u16string path = sim::demoBoardPath(0, 4);
  const MirdaneHandle h = openMirdane(nullptr, 0, 4);
  ASSERT_NE(h, nullptr);
  sim::removeInterface(path);
  sim::addInterface({sim::boardHardwareIds(0, 4), path});
  everyCommandFailsPromptly(h, 0, 4);
  openDropsTheBoard(h, 0, 4);
  handleWorks(openMirdane(nullptr, 0, 4), 0, 4, path);
}

// A reply that arrives after its read gave up must not be taken for a later command's.
TEST_F(HotPlugTest, LateReplyIsNeverTakenForTheNextCommand) {
  struct Case {
    const char* name;
    std::uint8_t secondStatus;  // what the board answers to the second write-one
    int secondResult;
  };
  const Case kCases[] = {{"second write accepted", 0x00, 0}, {"second write refused", 0x01, -1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fresh();
    sim::addDemoBoard(0, 1);
    const std::u16string path = sim::demoBoardPath(0, 1);
    const MirdaneHandle h = openMirdane(nullptr, 0, 1);
    ASSERT_NE(h, nullptr);

    sim::BoardBehaviour late;
    late.lateReplies = 1;
    sim::setBehaviour(path, late);
    std::uint64_t before = sim::simulatedWaitMilliseconds();
    EXPECT_EQ(writeRelayOutput(h, 0, 1, 1, 1), -1);
    EXPECT_EQ(sim::simulatedWaitMilliseconds() - before, kWaitBoundMilliseconds);

    // The late "accepted" reply to the first write is queued now; the second write must be judged
    // on the board's answer to it.
    sim::BoardBehaviour status;
    status.status = c.secondStatus;
    sim::setBehaviour(path, status);
    EXPECT_EQ(writeRelayOutput(h, 0, 1, 2, 1), c.secondResult);
    const std::vector<sim::Exchange> seen = sim::exchanges();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().request.at(2), 1);  // output 2
    ASSERT_EQ(seen.back().reply.size(), kReportBytes);
    EXPECT_EQ(seen.back().reply.at(2), c.secondStatus);

    // Read-state sees the board's real state, not an old echo.
    sim::setBehaviour(path, {});
    Bytes buffer(5, 0xEE);
    EXPECT_EQ(readRelayData(h, 0, 1, buffer.data(), 5), 0);
    EXPECT_EQ(buffer, (Bytes{1, 1, 0, 0, 0}));
    EXPECT_EQ(buffer, sim::boardState(path));
    EXPECT_EQ(stateProblem(), "");
  }
}

// A reply that comes after its command gave up but while the next command is already under way:
// the board answers 1001 to 2000 ms after the request, with a 1000 ms bound, and the next call
// follows at once. Whatever the next call is, it must get the board's own answer to it.
TEST_F(HotPlugTest, ReplyArrivingWithinTwoBoundsIsNeverTakenForTheNextCall) {
  struct NextCall {
    const char* name;
    bool firstIsRead;  // the late command is read-state, not write-one
    // Runs right after the late command failed; the board has just been told how to answer.
    void (*run)(MirdaneHandle h, const std::u16string& path);
  };
  const NextCall kNext[] = {
      {"read after write: the board's state, not the write's echo", false,
       [](MirdaneHandle h, const std::u16string& path) {
         Bytes buffer(5, 0xEE);
         EXPECT_EQ(readRelayData(h, 0, 1, buffer.data(), 5), 0);
         EXPECT_EQ(buffer, sim::boardState(path));
       }},
      {"the same write, refused this time: the late acceptance is not taken for it", false,
       [](MirdaneHandle h, const std::u16string& path) {
         sim::BoardBehaviour refuses;
         refuses.status = 0x01;
         sim::setBehaviour(path, refuses);
         EXPECT_EQ(writeRelayOutput(h, 0, 1, 1, 1), -1);
       }},
      {"read after read: today's state bytes, not the late reply's", true,
       [](MirdaneHandle h, const std::u16string& path) {
         sim::setBoardState(path, {0, 1, 0, 1, 1});
         Bytes buffer(5, 0xEE);
         EXPECT_EQ(readRelayData(h, 0, 1, buffer.data(), 5), 0);
         EXPECT_EQ(buffer, (Bytes{0, 1, 0, 1, 1}));
       }},
      {"open: the probe on the caller's channel is answered, the board stays open", false,
       [](MirdaneHandle h, const std::u16string&) {
         EXPECT_EQ(openMirdane(nullptr, 0, 1), h);
         EXPECT_EQ(slotAt(0, 1).channel.handle, h);
       }},
  };
  for (const std::uint32_t lateBy : {1001u, 1400u, 2000u}) {
    for (const NextCall& next : kNext) {
      SCOPED_TRACE(testing::Message() << next.name << ", reply " << lateBy << " ms late");
      fresh();
      sim::addDemoBoard(0, 1);
      const std::u16string path = sim::demoBoardPath(0, 1);
      const MirdaneHandle h = openMirdane(nullptr, 0, 1);
      ASSERT_NE(h, nullptr);
      sim::setBoardState(path, {1, 1, 1, 0, 0});

      sim::BoardBehaviour late;
      late.lateReplies = 1;
      late.lateReplyMilliseconds = lateBy;
      sim::setBehaviour(path, late);
      std::uint64_t before = sim::simulatedWaitMilliseconds();
      Bytes buffer(5, 0xEE);
      EXPECT_EQ(next.firstIsRead ? readRelayData(h, 0, 1, buffer.data(), 5)
                                 : writeRelayOutput(h, 0, 1, 1, 1),
                -1);
      EXPECT_EQ(sim::simulatedWaitMilliseconds() - before, kWaitBoundMilliseconds);

      sim::setBehaviour(path, {});
      before = sim::simulatedWaitMilliseconds();
      next.run(h, path);
      // The next call waited for the late reply, and not a moment longer.
      EXPECT_EQ(sim::simulatedWaitMilliseconds() - before, lateBy - kWaitBoundMilliseconds);
      EXPECT_EQ(stateProblem(), "");
    }
  }
}

// The window that remains: a reply later than two bounds, with the next command sent at once, is
// read as that command's reply.
TEST_F(HotPlugTest, ReplyLaterThanTwoBoundsCanBeTakenForTheNextCommand) {
  sim::addDemoBoard(0, 1);
  const std::u16string path = sim::demoBoardPath(0, 1);
  const MirdaneHandle h = openMirdane(nullptr, 0, 1);
  ASSERT_NE(h, nullptr);
  sim::BoardBehaviour late;
  late.lateReplies = 1;
  late.lateReplyMilliseconds = 2 * kWaitBoundMilliseconds + 1;
  sim::setBehaviour(path, late);
  EXPECT_EQ(writeRelayOutput(h, 0, 1, 1, 1), -1);
  sim::BoardBehaviour refuses;
  refuses.status = 0x01;
  sim::setBehaviour(path, refuses);
  const std::uint64_t before = sim::simulatedWaitMilliseconds();
  EXPECT_EQ(writeRelayOutput(h, 0, 1, 1, 1), 0) << "the late acceptance read as this reply";
  EXPECT_EQ(sim::simulatedWaitMilliseconds() - before, kWaitBoundMilliseconds + 1);
}

TEST_F(HotPlugTest, LateStateReplyIsNeverTakenForTheNextRead) {
  sim::addDemoBoard(1, 5);
  const std::u16string path = sim::demoBoardPath(1, 5);
  const MirdaneHandle h = openMirdane(nullptr, 1, 5);
  ASSERT_NE(h, nullptr);
  sim::setBoardState(path, {1, 1, 1, 1, 1, 1, 1, 1, 1});
  sim::BoardBehaviour late;
  late.lateReplies = 1;
  sim::setBehaviour(path, late);
  Bytes buffer(9, 0xEE);
  EXPECT_EQ(readRelayData(h, 1, 5, buffer.data(), 9), -1);
  EXPECT_EQ(buffer, Bytes(9, 0));

  // The late reply carries all ones; the board now holds another state.
  const Bytes now = {0, 1, 0, 1, 0, 1, 0, 1, 0};
  sim::setBoardState(path, now);
  sim::setBehaviour(path, {});
  EXPECT_EQ(readRelayData(h, 1, 5, buffer.data(), 9), 0);
  EXPECT_EQ(buffer, now);
}

TEST_F(HotPlugTest, LateProbeReplyDoesNotOpenTheBoard) {
  sim::BoardBehaviour late;
  late.lateReplies = 1;
  sim::addDemoBoard(0, 3, late);
  const std::u16string path = sim::demoBoardPath(0, 3);
  const std::uint64_t before = sim::simulatedWaitMilliseconds();
  EXPECT_EQ(openMirdane(nullptr, 0, 3), nullptr);
  EXPECT_EQ(sim::simulatedWaitMilliseconds() - before, kWaitBoundMilliseconds);
  EXPECT_EQ(sim::openChannelCount(), 0);  // the probe channel went with its late reply
  EXPECT_EQ(recordedPath(slotAt(0, 3)), u"");
  handleWorks(openMirdane(nullptr, 0, 3), 0, 3, path);
}

// A failed command's late reply belongs to its channel: once the slot has given that channel up,
// the first command on the board's next channel waits for nothing. Each way a slot can give up a
// channel after a failed command and get another.
TEST_F(HotPlugTest, NextChannelAfterAFailedCommandWaitsForNothing) {
  struct Way {
    const char* name;
    // Hands out the board's next channel once `h` has failed a command on the board at `path`;
    // `path` becomes where the board answers then.
    MirdaneHandle (*replace)(MirdaneHandle h, std::u16string& path);
  };
  const Way kWays[] = {
      {"closed and opened again",
       [](MirdaneHandle h, std::u16string& path) {
         sim::setBehaviour(path, {});
         EXPECT_EQ(closeMirdane(h, 0, 1), 0);
         return openMirdane(nullptr, 0, 1);
       }},
      {"dropped by an open, then found again",
       [](MirdaneHandle, std::u16string& path) {
         EXPECT_EQ(openMirdane(nullptr, 0, 1), nullptr);
         sim::setBehaviour(path, {});
         return openMirdane(nullptr, 0, 1);
       }},
      {"moved to another port while open",
       [](MirdaneHandle, std::u16string& path) {
         sim::removeInterface(path);
         path += u"#port2";
         sim::addInterface({sim::boardHardwareIds(0, 1), path});
         sim::addBoard(path, 5);
         return openMirdane(nullptr, 0, 1);
       }},
      {"silent, and a twin answers later in the scan",
       [](MirdaneHandle, std::u16string& path) {
         path += u"#twin";
         sim::addInterface({sim::boardHardwareIds(0, 1), path});
         sim::addBoard(path, 5);
         return openMirdane(nullptr, 0, 1);
       }},
  };
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    fresh();
    sim::addDemoBoard(0, 1);
    std::u16string path = sim::demoBoardPath(0, 1);
    const MirdaneHandle h = openMirdane(nullptr, 0, 1);
    ASSERT_NE(h, nullptr);
    sim::setBehaviour(path, behaving(&sim::BoardBehaviour::neverAnswers));
    EXPECT_EQ(writeRelayOutput(h, 0, 1, 1, 1), -1);

    const MirdaneHandle next = way.replace(h, path);
    ASSERT_NE(next, nullptr);
    EXPECT_FALSE(sim::channelIsOpen(h));
    const std::uint64_t before = sim::simulatedWaitMilliseconds();
    EXPECT_EQ(writeRelayOutput(next, 0, 1, 2, 1), 0);
    EXPECT_EQ(sim::simulatedWaitMilliseconds() - before, 0u)
        << "waited for the old channel's reply";
    EXPECT_EQ(sim::boardState(path).at(1), 1);
    EXPECT_EQ(stateProblem(), "");
  }
}

}  // namespace
}  // namespace mirdane::reliability
