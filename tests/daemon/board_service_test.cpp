// The board service against the simulated library linked in: commands and their refusals, the
// poll seeing changes made by others, unplug and re-plug, a board that stops answering, pulses,
// shutdown, serialisation per board, and subscribers that never block a board.
#include "board_service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "board/slot_table.h"
#include "linked_board_library.h"
#include "platform/sim/sim_world.h"

namespace mirdane::daemon {
namespace {

using namespace std::chrono_literals;

const BoardAddress kFive{0, 1};
const BoardAddress kNine{1, 2};

// Collects every change a subscription delivers, for a test to wait on.
class ChangeLog {
 public:
  explicit ChangeLog(BoardService& service) {
    auto subscription = service.subscribe([this] { takeAll(); });
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      subscription_ = std::move(subscription);
    }
    takeAll();  // what came before subscription_ was set, which no later notify would bring
  }

  std::size_t countOf(const std::function<bool(const BoardChange&)>& wanted) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(std::count_if(changes_.begin(), changes_.end(), wanted));
  }

  // Waits (bounded) until `count` changes satisfy `wanted`; true when they did.
  bool waitFor(const std::function<bool(const BoardChange&)>& wanted, std::size_t count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] {
      return static_cast<std::size_t>(std::count_if(changes_.begin(), changes_.end(), wanted)) >=
             count;
    });
  }

 private:
  void takeAll() {
    // Called from a board's worker: taking here is allowed, it only locks the queue.
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!subscription_) return;  // taken by the constructor
    std::vector<BoardChange> taken = subscription_->take();
    changes_.insert(changes_.end(), taken.begin(), taken.end());
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<BoardChange> changes_;
  std::unique_ptr<Subscription> subscription_;
};

class BoardServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::reset();
    sim::setRecording(false);
    attachProcess();
    sim::installDemoBoards();
  }
  void TearDown() override {
    service_.reset();
    detachProcess();
    sim::reset();
  }
  BoardService& start(ServiceOptions options = {50ms, 100ms}) {
    service_ = std::make_unique<BoardService>(library_, options, [](const std::string&) {});
    return *service_;
  }

  common::BoardLibrary library_ = test_support::linkedSimulatedLibrary();
  std::unique_ptr<BoardService> service_;
};

TEST_F(BoardServiceTest, CommandsAnswerWithTheStatesReadBack) {
  BoardService& service = start();
  struct Case {
    BoardAddress board;
    Command command;
    std::vector<int> states;
  };
  const std::vector<Case> cases = {
      {kFive, Command::setOne(3, true), {0, 0, 1, 0, 0}},
      {kFive, Command::toggle(1), {1, 0, 1, 0, 0}},
      {kFive, Command::toggle(3), {1, 0, 0, 0, 0}},
      {kFive, Command::setAll({0, 1, 0, 1, 1}), {0, 1, 0, 1, 1}},
      {kFive, Command::read(), {0, 1, 0, 1, 1}},
      {kNine, Command::setOne(9, true), {0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {kNine, Command::setAll({1, 1, 1, 1, 1, 1, 1, 1, 0}), {1, 1, 1, 1, 1, 1, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    const CommandResult result = service.call(c.board, c.command);
    EXPECT_EQ(result.outcome, Outcome::ok) << result.message;
    EXPECT_EQ(result.board.states, c.states);
    EXPECT_EQ(result.board.status, BoardStatus::ok);
    // What the board itself holds.
    const auto held = sim::boardState(sim::demoBoardPath(c.board.series, c.board.boardNumber));
    EXPECT_EQ(std::vector<int>(held.begin(), held.end()), c.states);
  }
}

TEST_F(BoardServiceTest, RefusedCommandsNameTheValueAndChangeNothing) {
  BoardService& service = start();
  ASSERT_EQ(service.call(kFive, Command::setOne(2, true)).outcome, Outcome::ok);
  struct Case {
    Command command;
    Outcome outcome;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Command::setOne(6, false), Outcome::noSuchOutput,
       "board 0:1 has no output 6 (outputs 1 to 5)"},
      {Command::setOne(0, false), Outcome::noSuchOutput,
       "board 0:1 has no output 0 (outputs 1 to 5)"},
      {Command::toggle(-1), Outcome::noSuchOutput, "board 0:1 has no output -1 (outputs 1 to 5)"},
      {Command::pulse(2, 0), Outcome::invalidValue, "ms 0 is out of range (1 to 3600000)"},
      {Command::pulse(2, 3600001), Outcome::invalidValue,
       "ms 3600001 is out of range (1 to 3600000)"},
      {Command::setAll({0, 0, 0}), Outcome::invalidValue,
       "states has 3 values; board 0:1 has 5 outputs"},
      {Command::setAll({0, 0, 2, 0, 0}), Outcome::invalidValue,
       "states[2] is 2; each state is 0 or 1"},
  };
  for (const Case& c : cases) {
    const CommandResult result = service.call(kFive, c.command);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.message, c.message);
    const auto held = sim::boardState(sim::demoBoardPath(0, 1));
    EXPECT_EQ(held, (std::vector<std::uint8_t>{0, 1, 0, 0, 0})) << c.message;
  }
}

TEST_F(BoardServiceTest, ThePollSeesChangesMadeByOthers) {
  BoardService& service = start();
  ChangeLog log(service);
  ASSERT_EQ(service.call(kNine, Command::read()).outcome, Outcome::ok);
  sim::setBoardState(sim::demoBoardPath(1, 2), {1, 0, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_TRUE(log.waitFor([](const BoardChange& change) {
    return change.cause == "poll" && change.board.address == kNine &&
           change.board.states == std::vector<int>{1, 0, 0, 0, 0, 0, 0, 0, 1};
  }));
  EXPECT_EQ(service.board(kNine).states, (std::vector<int>{1, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST_F(BoardServiceTest, AnUnpluggedBoardGoesAbsentAndComesBack) {
  BoardService& service = start();
  ChangeLog log(service);
  ASSERT_EQ(service.call(kFive, Command::setOne(4, true)).outcome, Outcome::ok);
  sim::removeInterface(sim::demoBoardPath(0, 1));
  EXPECT_TRUE(log.waitFor([](const BoardChange& change) {
    return change.board.address == kFive && change.board.status == BoardStatus::absent;
  }));
  const CommandResult refused = service.call(kFive, Command::setOne(1, true));
  EXPECT_EQ(refused.outcome, Outcome::absent);
  EXPECT_EQ(refused.message, "board 0:1 is absent (it does not open)");
  // Still listed, as absent, while the others stay ok.
  const auto boards = service.boards();
  ASSERT_EQ(boards.size(), 10u);
  EXPECT_EQ(boards[0].status, BoardStatus::absent);
  EXPECT_EQ(service.presentCount(), 9);

  sim::addDemoBoard(0, 1);  // plugged in again: a fresh board, all outputs off
  EXPECT_TRUE(log.waitFor([](const BoardChange& change) {
    return change.board.address == kFive && change.board.status == BoardStatus::ok &&
           change.cause == "rescan";
  }));
  EXPECT_EQ(service.call(kFive, Command::setOne(1, true)).outcome, Outcome::ok);
}

TEST_F(BoardServiceTest, ABoardThatStopsAnsweringIsReportedAndReopenedOnTheNextRequest) {
  BoardService& service = start({10s, 10s});  // no poll or rescan during the test
  ASSERT_EQ(service.call(kFive, Command::read()).outcome, Outcome::ok);
  sim::BoardBehaviour broken;
  broken.failRead = true;
  sim::setBehaviour(sim::demoBoardPath(0, 1), broken);
  const CommandResult failed = service.call(kFive, Command::setOne(2, true));
  EXPECT_EQ(failed.outcome, Outcome::notAnswering);
  EXPECT_EQ(failed.message, "board 0:1 is not answering (writeRelayOutput failed)");
  EXPECT_EQ(service.board(kFive).status, BoardStatus::notAnswering);
  EXPECT_EQ(service.board(kFive).lastError, "writeRelayOutput failed");
  EXPECT_GT(service.metrics().boards[0].failures.load(), 0u);

  sim::setBehaviour(sim::demoBoardPath(0, 1), {});
  const CommandResult again = service.call(kFive, Command::read());
  EXPECT_EQ(again.outcome, Outcome::ok);
  EXPECT_EQ(again.board.status, BoardStatus::ok);
  EXPECT_EQ(again.board.lastError, "");
  EXPECT_EQ(again.board.states, (std::vector<int>{0, 1, 0, 0, 0}));
}

TEST_F(BoardServiceTest, APulseEndsByItselfAndARepeatedPulseRestartsIt) {
  BoardService& service = start();
  ChangeLog log(service);
  const CommandResult pulsed = service.call(kFive, Command::pulse(2, 50));
  EXPECT_EQ(pulsed.board.states, (std::vector<int>{0, 1, 0, 0, 0}));
  EXPECT_EQ(pulsed.board.pulsing, (std::vector<int>{2}));
  EXPECT_TRUE(log.waitFor([](const BoardChange& change) {
    return change.cause == "pulse" && change.board.states == std::vector<int>{0, 0, 0, 0, 0} &&
           change.board.pulsing.empty();
  }));

  // A long pulse, then a short one on the same output: the short one decides when it ends.
  ASSERT_EQ(service.call(kFive, Command::pulse(3, 3'600'000)).outcome, Outcome::ok);
  ASSERT_EQ(service.call(kFive, Command::pulse(3, 20)).outcome, Outcome::ok);
  const auto pulseEnded = [](const BoardChange& change) { return change.cause == "pulse"; };
  EXPECT_TRUE(log.waitFor(pulseEnded, 2));
  EXPECT_EQ(service.board(kFive).states[2], 0);
  // A write to a pulsing output cancels its pulse.
  ASSERT_EQ(service.call(kFive, Command::pulse(4, 3'600'000)).outcome, Outcome::ok);
  const CommandResult set = service.call(kFive, Command::setOne(4, true));
  EXPECT_TRUE(set.board.pulsing.empty());
}

TEST_F(BoardServiceTest, StopSwitchesPulsingOutputsOffAndRefusesNewCommands) {
  BoardService& service = start();
  ASSERT_EQ(service.call(kFive, Command::setOne(1, true)).outcome, Outcome::ok);
  ASSERT_EQ(service.call(kFive, Command::pulse(5, 3'600'000)).outcome, Outcome::ok);
  ASSERT_EQ(service.call(kNine, Command::pulse(9, 3'600'000)).outcome, Outcome::ok);
  service.stop();
  EXPECT_EQ(sim::boardState(sim::demoBoardPath(0, 1)), (std::vector<std::uint8_t>{1, 0, 0, 0, 0}));
  EXPECT_EQ(sim::boardState(sim::demoBoardPath(1, 2))[8], 0);
  EXPECT_EQ(service.call(kFive, Command::read()).outcome, Outcome::stopping);
  // Every board closed: a fresh open of each gets a handle that closes.
  for (const BoardAddress& board : common::allBoardAddresses()) {
    MirdaneHandle handle = openMirdane(nullptr, board.series, board.boardNumber);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(closeMirdane(handle, board.series, board.boardNumber), 0);
  }
}

TEST_F(BoardServiceTest, CallsOnOneBoardAreSerialised) {
  BoardService& service = start();
  // Five threads each toggle their own output an odd number of times: a toggle read and written
  // around another's would lose a switch and leave some output off.
  std::vector<std::thread> threads;
  for (int output = 1; output <= 5; ++output) {
    threads.emplace_back([&service, output] {
      for (int i = 0; i < 41; ++i) service.call(kFive, Command::toggle(output));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(sim::boardState(sim::demoBoardPath(0, 1)), (std::vector<std::uint8_t>{1, 1, 1, 1, 1}));
}

TEST_F(BoardServiceTest, BoardsNeverWaitForEachOther) {
  BoardService& service = start({10s, 10s});
  ASSERT_EQ(service.call(kFive, Command::read()).outcome, Outcome::ok);
  sim::BoardBehaviour slow;
  slow.delayMicroseconds = 500'000;  // each write and read of 0:1 takes half a second
  sim::setBehaviour(sim::demoBoardPath(0, 1), slow);
  std::promise<void> slowDone;
  std::future<void> slowFinished = slowDone.get_future();
  service.submit(kFive, Command::setOne(1, true),
                 [&slowDone](const CommandResult&) { slowDone.set_value(); });
  // Ten commands on another board, while 0:1's first exchange is still under way.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(service.call(kNine, Command::toggle(1)).outcome, Outcome::ok);
  }
  EXPECT_EQ(slowFinished.wait_for(0s), std::future_status::timeout);
  slowFinished.wait();
}

TEST_F(BoardServiceTest, ASubscriberThatNeverTakesBlocksNoBoard) {
  BoardService& service = start({10s, 10s});
  int notified = 0;
  auto idle = service.subscribe([&notified] { ++notified; });  // never takes
  ChangeLog log(service);
  const std::size_t writes = kSubscriptionQueueLimit + 10;
  for (std::size_t i = 0; i < writes; ++i) {
    ASSERT_EQ(service.call(kFive, Command::setOne(1, i % 2 == 0)).outcome, Outcome::ok);
  }
  EXPECT_TRUE(idle->overflowed());
  EXPECT_EQ(notified, 1);  // once, when its queue stopped being empty
  EXPECT_EQ(idle->take().size(), kSubscriptionQueueLimit);
  // The other subscriber got every change, in order.
  const auto isWrite = [](const BoardChange& change) {
    return change.board.address == kFive && change.cause == "api";
  };
  EXPECT_EQ(log.countOf(isWrite), writes);
  EXPECT_EQ(service.subscriberCount(), 2u);
  idle.reset();
  EXPECT_EQ(service.subscriberCount(), 1u);
}

}  // namespace
}  // namespace mirdane::daemon
