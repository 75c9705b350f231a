// The board service against the simulated library linked in: commands and their refusals, the
// answers read back from the board, the poll seeing changes made by others, unplug and re-plug,
// the rescan, a board that stops answering, pulses, shutdown, serialisation per board, a stalled
// board's bounded queue and deadlines, and subscribers that never block a board nor miss a change.
#include "board_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "audit_log.h"
#include "board_json.h"
#include "linked_board_library.h"
#include "simulated_machine.h"

namespace mirdane::daemon {
namespace {

using namespace std::chrono_literals;

const BoardAddress kFive{0, 1};
const BoardAddress kNine{1, 2};

// The simulated library behind a gate: calls on the held board wait until the test releases it
// (a board stalled in a slow call), one output of 0:1 can be stuck off or stuck on (a relay that
// does not switch, whatever it is told), a write switching one of its outputs off can fail, and
// the writes that reach each board are counted.
class Gate {
 public:
  static Gate& instance() {
    static Gate gate;
    return gate;
  }

  void hold(const BoardAddress& board) {
    const std::lock_guard<std::mutex> lock(mutex_);
    held_ = board;
  }
  void release() {
    const std::lock_guard<std::mutex> lock(mutex_);
    held_.reset();
    changed_.notify_all();
  }
  bool held() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return held_.has_value();
  }
  // Waits (bounded) until a call is waiting at the gate; true when one is.
  bool awaitStalled() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [this] { return waiting_ > 0; });
  }
  void reset() {
    release();
    stuckOutput = 0;
    stuckOnOutput = 0;
    failingOffOutput = 0;
    for (auto& count : writes) count = 0;
  }

  void pass(std::int32_t series, std::int32_t boardNumber) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!held_ || !(*held_ == BoardAddress{series, boardNumber})) return;
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_; });
    --waiting_;
  }

  std::atomic<int> stuckOutput{0};            // of board 0:1; 0: none
  std::atomic<int> stuckOnOutput{0};          // of board 0:1; 0: none
  std::atomic<int> failingOffOutput{0};       // of board 0:1: a write switching it off fails
  std::array<std::atomic<int>, 10> writes{};  // [common::boardIndex(board)]

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<BoardAddress> held_;
  int waiting_ = 0;
};

MirdaneHandle MIRDANE_CALL gatedOpen(MirdaneHandle ignored, std::int32_t series,
                                     std::int32_t boardNumber) {
  Gate::instance().pass(series, boardNumber);
  return openMirdane(ignored, series, boardNumber);
}

std::int32_t MIRDANE_CALL gatedWriteOne(MirdaneHandle handle, std::int32_t series,
                                        std::int32_t boardNumber, std::int32_t output,
                                        std::uint8_t state) {
  Gate& gate = Gate::instance();
  gate.pass(series, boardNumber);
  ++gate.writes[common::boardIndex({series, boardNumber})];
  if (BoardAddress{series, boardNumber} == kFive) {
    if (output == gate.stuckOutput) state = 0;
    if (output == gate.stuckOnOutput) state = 1;
    if (output == gate.failingOffOutput && state == 0) return -1;
  }
  return writeRelayOutput(handle, series, boardNumber, output, state);
}

std::int32_t MIRDANE_CALL gatedWriteAll(MirdaneHandle handle, std::int32_t series,
                                        std::int32_t boardNumber, std::uint8_t* values,
                                        std::int32_t count) {
  Gate& gate = Gate::instance();
  gate.pass(series, boardNumber);
  ++gate.writes[common::boardIndex({series, boardNumber})];
  const int stuck = gate.stuckOutput;
  if (BoardAddress{series, boardNumber} == kFive && stuck >= 1 && stuck <= count) {
    values[stuck - 1] = 0;
  }
  return writeRelayOutputAll(handle, series, boardNumber, values, count);
}

std::int32_t MIRDANE_CALL gatedRead(MirdaneHandle handle, std::int32_t series,
                                    std::int32_t boardNumber, std::uint8_t* buffer,
                                    std::int32_t length) {
  Gate::instance().pass(series, boardNumber);
  return readRelayData(handle, series, boardNumber, buffer, length);
}

common::BoardLibrary gatedLibrary() {
  common::BoardLibrary library = test_support::linkedSimulatedLibrary();
  library.open = &gatedOpen;
  library.writeOne = &gatedWriteOne;
  library.writeAll = &gatedWriteAll;
  library.read = &gatedRead;
  return library;
}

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

  std::vector<BoardChange> changes() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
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
  void SetUp() override { mirdane::testing::attachToDemoBoards(); }
  void TearDown() override {
    Gate::instance().reset();  // a worker waiting at the gate would never let stop() return
    service_.reset();
    detachProcess();
    sim::reset();
  }
  BoardService& start(ServiceOptions options = {50ms, 100ms}) {
    service_ =
        std::make_unique<BoardService>(library_, options, [](Severity, const std::string&) {});
    return *service_;
  }
  // With `rules` in force and the audit trail in audit_.
  BoardService& start(ServiceOptions options, RelayRules rules) {
    ServiceRules serviceRules;
    serviceRules.rules = std::make_shared<const RelayRules>(std::move(rules));
    serviceRules.audit = &audit_;
    service_ = std::make_unique<BoardService>(
        library_, options, [](Severity, const std::string&) {}, std::move(serviceRules));
    return *service_;
  }
  // The audit records appended since `count` were.
  std::vector<AuditRecord> auditSince(std::size_t count) const {
    std::vector<AuditRecord> all = audit_.newest(std::nullopt, kAuditMemoryLimit);
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(count, all.size())), all.end()};
  }
  std::size_t auditCount() const { return audit_.newest(std::nullopt, kAuditMemoryLimit).size(); }

  common::BoardLibrary library_ = test_support::linkedSimulatedLibrary();
  AuditLog audit_{AuditLog::Sink{}};  // before service_: it outlives the service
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

// A change is made into text once: every subscriber gets the same change with the same event
// text, and the snapshot carries its board's JSON and version until the next change.
TEST_F(BoardServiceTest, AChangeIsMadeIntoTextOnceForEveryone) {
  BoardService& service = start({10s, 10s});
  service.awaitFirstOpens();
  auto first = service.subscribe([] {});
  auto second = service.subscribe([] {});
  const std::uint64_t before = service.board(kFive).version;
  const CommandResult result = service.call(kFive, Command::setOne(1, true));
  ASSERT_EQ(result.outcome, Outcome::ok);
  // Other boards' first opens may come too: only 0:1's changes here.
  const auto ofFive = [](std::vector<std::shared_ptr<const BoardChange>> changes) {
    changes.erase(
        std::remove_if(changes.begin(), changes.end(),
                       [](const auto& change) { return !(change->board.address == kFive); }),
        changes.end());
    return changes;
  };
  const auto one = ofFive(first->takeShared());
  const auto two = ofFive(second->takeShared());
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(one[0].get(), two[0].get());
  ASSERT_TRUE(one[0]->event);
  const nlohmann::json event = {{"cause", "api"}, {"board", boardJson(result.board)}};
  EXPECT_EQ(*one[0]->event, "event: board\ndata: " + event.dump() + "\n\n");
  ASSERT_TRUE(result.board.json);
  EXPECT_EQ(*result.board.json, boardJson(result.board).dump());
  EXPECT_EQ(result.board.version, before + 1);
  // Nothing changed: the same version, the same text.
  const BoardSnapshot again = service.call(kFive, Command::read()).board;
  EXPECT_EQ(again.version, result.board.version);
  EXPECT_EQ(again.json.get(), result.board.json.get());
  bool listed = false;
  for (const auto& board : service.sharedBoards()) {
    if (!(board->address == kFive)) continue;
    listed = true;
    EXPECT_EQ(board->json.get(), result.board.json.get());
  }
  EXPECT_TRUE(listed);
  EXPECT_TRUE(ofFive(first->takeShared()).empty());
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

// Each answer is what the board holds after the command, not what was asked: the board is changed
// behind the service between commands (the poll is too slow to see it), and an output stuck off
// ignores what it is told.
TEST_F(BoardServiceTest, AWriteAnswersTheBoardReadBackNotTheRequest) {
  library_ = gatedLibrary();
  BoardService& service = start({10s, 10s});
  ASSERT_EQ(service.call(kFive, Command::read()).board.states, (std::vector<int>{0, 0, 0, 0, 0}));
  struct Case {
    std::optional<std::vector<std::uint8_t>> behind;  // set on the board before the command
    int stuck;                                        // output stuck off, 0: none
    Command command;
    std::vector<int> answered;
  };
  const std::vector<Case> cases = {
      {std::vector<std::uint8_t>{1, 1, 0, 0, 0}, 0, Command::setOne(3, true), {1, 1, 1, 0, 0}},
      {std::nullopt, 2, Command::setOne(2, true), {1, 0, 1, 0, 0}},  // 2 was on: now off
      {std::vector<std::uint8_t>{0, 0, 0, 0, 0}, 0, Command::setOne(4, false), {0, 0, 0, 0, 0}},
      {std::nullopt, 2, Command::setAll({1, 1, 1, 1, 1}), {1, 0, 1, 1, 1}},
      {std::vector<std::uint8_t>{0, 1, 0, 0, 1}, 0, Command::toggle(1), {1, 1, 0, 0, 1}},
      {std::vector<std::uint8_t>{1, 0, 1, 0, 1}, 4, Command::pulse(4, 3'600'000), {1, 0, 1, 0, 1}},
      {std::vector<std::uint8_t>{0, 0, 1, 1, 0}, 0, Command::read(), {0, 0, 1, 1, 0}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (c.behind) sim::setBoardState(sim::demoBoardPath(0, 1), *c.behind);
    Gate::instance().stuckOutput = c.stuck;
    const CommandResult result = service.call(kFive, c.command);
    EXPECT_EQ(result.outcome, Outcome::ok) << "case " << i << ": " << result.message;
    EXPECT_EQ(result.board.states, c.answered) << "case " << i;
    const auto held = sim::boardState(sim::demoBoardPath(0, 1));
    EXPECT_EQ(std::vector<int>(held.begin(), held.end()), c.answered) << "case " << i;
    EXPECT_EQ(service.board(kFive).states, c.answered) << "case " << i;
  }
}

// Reads a subscription as a front end does: the notify only wakes the reader, which takes on
// a thread of its own, a millisecond later (its executor busy elsewhere), so changes pile up in
// the queue between takes.
class SlowReader {
 public:
  explicit SlowReader(BoardService& service)
      : subscription_(service.subscribe([this] { wake(); })), thread_([this] { run(); }) {}
  ~SlowReader() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      woken_.notify_one();
    }
    thread_.join();
  }
  // Everything taken so far, once `count` changes were or `deadline` passed.
  std::vector<BoardChange> awaitChanges(std::size_t count,
                                        std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    taken_.wait_until(lock, deadline, [&] { return changes_.size() >= count; });
    return changes_;
  }

 private:
  void wake() {
    const std::lock_guard<std::mutex> lock(mutex_);
    notified_ = true;
    woken_.notify_one();
  }
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      woken_.wait_for(lock, 10ms, [this] { return notified_ || stopping_; });
      if (stopping_) return;
      notified_ = false;
      lock.unlock();
      std::this_thread::sleep_for(1ms);
      std::vector<BoardChange> taken = subscription_->take();
      lock.lock();
      changes_.insert(changes_.end(), taken.begin(), taken.end());
      taken_.notify_all();
    }
  }

  std::unique_ptr<Subscription> subscription_;
  std::mutex mutex_;
  std::condition_variable woken_;
  std::condition_variable taken_;
  bool notified_ = false;
  bool stopping_ = false;
  std::vector<BoardChange> changes_;
  std::thread thread_;  // last: it starts once everything above is ready
};

// Ten subscribers, two boards written 500 times each at once, every write a change: each
// subscriber gets every change of each board, in order, none merged into a later one.
TEST_F(BoardServiceTest, EverySubscriberGetsEveryChangeInOrder) {
  BoardService& service = start({10s, 10s});
  service.awaitFirstOpens();
  std::vector<std::unique_ptr<SlowReader>> readers;
  for (int i = 0; i < 10; ++i) readers.push_back(std::make_unique<SlowReader>(service));
  constexpr int kWrites = 500;  // two boards: 1000 changes, within kSubscriptionQueueLimit
  const auto writeAlternately = [&service](const BoardAddress& board, long long output) {
    for (int i = 0; i < kWrites; ++i) {
      const CommandResult result = service.call(board, Command::setOne(output, i % 2 == 0));
      ASSERT_EQ(result.outcome, Outcome::ok) << result.message;
    }
  };
  std::thread five(writeAlternately, kFive, 1);
  std::thread nine(writeAlternately, kNine, 9);
  five.join();
  nine.join();
  std::vector<int> expected;
  for (int i = 0; i < kWrites; ++i) expected.push_back(i % 2 == 0 ? 1 : 0);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (std::size_t i = 0; i < readers.size(); ++i) {
    std::vector<int> fives;
    std::vector<int> nines;
    for (const BoardChange& change : readers[i]->awaitChanges(2 * kWrites, deadline)) {
      EXPECT_EQ(change.cause, "api");
      if (change.board.address == kFive) fives.push_back(change.board.states[0]);
      if (change.board.address == kNine) nines.push_back(change.board.states[8]);
    }
    EXPECT_EQ(fives, expected) << "subscriber " << i;
    EXPECT_EQ(nines, expected) << "subscriber " << i;
  }
}

// No request is needed for a board to come back: the rescan finds it, reports it ok and tells the
// subscribers, whether it was missing at start or unplugged while the service ran.
TEST_F(BoardServiceTest, TheRescanBringsABoardBackWithoutARequest) {
  for (const bool missingAtStart : {true, false}) {
    SCOPED_TRACE(missingAtStart ? "missing at start" : "unplugged while running");
    if (missingAtStart) sim::removeInterface(sim::demoBoardPath(0, 1));
    library_ = gatedLibrary();
    Gate::instance().reset();
    BoardService& service = start({50ms, 100ms});
    service.awaitFirstOpens();
    ChangeLog log(service);
    if (missingAtStart) {
      EXPECT_EQ(service.boards().size(), 9u);  // never seen: not listed
    } else {
      sim::removeInterface(sim::demoBoardPath(0, 1));
      ASSERT_TRUE(log.waitFor([](const BoardChange& change) {
        return change.board.address == kFive && change.board.status == BoardStatus::absent;
      }));
    }
    EXPECT_EQ(service.presentCount(), 9);
    sim::addDemoBoard(0, 1);
    EXPECT_TRUE(log.waitFor([](const BoardChange& change) {
      return change.board.address == kFive && change.board.status == BoardStatus::ok &&
             change.cause == "rescan";
    }));
    EXPECT_EQ(service.board(kFive).status, BoardStatus::ok);
    EXPECT_EQ(service.presentCount(), 10);
    EXPECT_EQ(service.boards().size(), 10u);
    EXPECT_EQ(Gate::instance().writes[0], 0);  // nothing was asked of it
    service_.reset();
  }
}

// A board stalled in a library call: its queue takes kBoardQueueLimit commands and refuses the
// rest at once; each waiting command is answered busy at its deadline while the board is still
// stalled, and never runs afterwards; the command under way is answered at its deadline too, and
// only once. The other boards, the snapshots and the listing answer meanwhile.
TEST_F(BoardServiceTest, AStalledBoardAnswersEveryCommandByItsDeadlineAndRunsNoneLate) {
  library_ = gatedLibrary();
  constexpr auto kTimeout = 500ms;
  BoardService& service = start({10s, 10s, kTimeout});
  service.awaitFirstOpens();
  ASSERT_EQ(service.call(kFive, Command::read()).outcome, Outcome::ok);

  struct Answer {
    std::optional<CommandResult> result;
    int times = 0;
    std::chrono::steady_clock::time_point submitted;
    std::chrono::steady_clock::time_point answered;
  };
  constexpr std::size_t kCommands = kBoardQueueLimit + 40;
  std::vector<Answer> answers(kCommands + 2);  // [0] the one under way, [kCommands + 1] a late one
  std::mutex mutex;
  std::condition_variable answered;
  const auto submit = [&](std::size_t id, Command command) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      answers[id].submitted = std::chrono::steady_clock::now();
    }
    service.submit(kFive, std::move(command), [&, id](CommandResult result) {
      const std::lock_guard<std::mutex> lock(mutex);
      answers[id].result = std::move(result);
      answers[id].answered = std::chrono::steady_clock::now();
      ++answers[id].times;
      answered.notify_all();
    });
    const std::lock_guard<std::mutex> lock(mutex);
    return answers[id].times > 0;  // answered before submit returned
  };
  const auto awaitAnswers = [&](std::size_t from, std::size_t to) {
    std::unique_lock<std::mutex> lock(mutex);
    return answered.wait_for(lock, 20s, [&] {
      return std::all_of(answers.begin() + static_cast<std::ptrdiff_t>(from),
                         answers.begin() + static_cast<std::ptrdiff_t>(to),
                         [](const Answer& a) { return a.times > 0; });
    });
  };

  Gate::instance().hold(kFive);
  EXPECT_FALSE(submit(0, Command::setOne(1, true)));
  ASSERT_TRUE(Gate::instance().awaitStalled());  // the worker is inside writeRelayOutput
  for (std::size_t id = 1; id <= kCommands; ++id) {
    const bool atOnce = submit(id, Command::setOne(2, true));
    EXPECT_EQ(atOnce, id > kBoardQueueLimit) << "command " << id;
  }
  for (std::size_t id = kBoardQueueLimit + 1; id <= kCommands; ++id) {
    const std::lock_guard<std::mutex> lock(mutex);
    ASSERT_TRUE(answers[id].result);
    EXPECT_EQ(answers[id].result->outcome, Outcome::busy);
    EXPECT_EQ(answers[id].result->message,
              "board 0:1 is busy: 64 commands are waiting; try again later");
  }
  // Meanwhile.
  EXPECT_EQ(service.call(kNine, Command::toggle(1)).outcome, Outcome::ok);
  EXPECT_EQ(service.board(kFive).status, BoardStatus::ok);
  EXPECT_EQ(service.boards().size(), 10u);

  ASSERT_TRUE(awaitAnswers(0, kBoardQueueLimit + 1));
  EXPECT_TRUE(Gate::instance().held());  // every one answered while the board is still stalled
  {
    const std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(answers[0].result->outcome, Outcome::notAnswering);
    EXPECT_EQ(answers[0].result->message,
              "board 0:1 did not answer within 500ms (a call to it is still under way: the "
              "command may yet take effect)");
    for (std::size_t id = 0; id <= kBoardQueueLimit; ++id) {
      EXPECT_GE(answers[id].answered - answers[id].submitted, kTimeout) << "command " << id;
      if (id == 0) continue;
      EXPECT_EQ(answers[id].result->outcome, Outcome::busy) << "command " << id;
      EXPECT_EQ(answers[id].result->message,
                "board 0:1 did not take the request within 500ms (it is busy or not answering); "
                "try again later")
          << "command " << id;
    }
  }
  // The commands answered have left the queue: a new one waits again, and runs once the board
  // answers.
  EXPECT_FALSE(submit(kCommands + 1, Command::read()));
  Gate::instance().release();
  ASSERT_TRUE(awaitAnswers(kCommands + 1, kCommands + 2));
  {
    const std::lock_guard<std::mutex> lock(mutex);
    const CommandResult& late = *answers[kCommands + 1].result;
    EXPECT_EQ(late.outcome, Outcome::ok) << late.message;
    EXPECT_EQ(late.board.states, (std::vector<int>{1, 0, 0, 0, 0}));
  }
  EXPECT_EQ(service.call(kFive, Command::read()).outcome, Outcome::ok);
  // Only the write under way reached the board: none of the others ran late.
  EXPECT_EQ(Gate::instance().writes[0], 1);
  EXPECT_EQ(sim::boardState(sim::demoBoardPath(0, 1)), (std::vector<std::uint8_t>{1, 0, 0, 0, 0}));
  service.stop();
  const std::lock_guard<std::mutex> lock(mutex);
  for (std::size_t id = 0; id < answers.size(); ++id) {
    EXPECT_EQ(answers[id].times, 1) << "command " << id;
  }
}

// Rules for 0:1: 1 heater (max_on 30min), 2 and 3 interlocked in `mode` (dead time `deadTime`),
// 4 locked.
RelayRules benchRules(InterlockMode mode, std::chrono::milliseconds deadTime = 0ms) {
  RelayRules rules;
  auto& five = rules.boards[common::boardIndex(kFive)];
  five.outputs[0].name = "heater";
  five.outputs[0].maxOn = 30min;
  five.outputs[1].name = "blind-up";
  five.outputs[2].name = "blind-down";
  five.outputs[3].locked = true;
  rules.interlocks.push_back({{{kFive, 2}, {kFive, 3}}, mode, deadTime});
  return rules;
}

Command as(Command command, Role role,
           std::shared_ptr<const std::vector<OutputRef>> allowed = nullptr) {
  command.actor.by = role == Role::read ? "dashboard 127.0.0.1:5555" : "kitchen 127.0.0.1:5556";
  command.actor.role = role;
  command.actor.allowed = std::move(allowed);
  return command;
}

// Whoever asks and however, a command the rules refuse writes nothing to the board, answers the
// rule's code and message, and leaves one audit record saying who was refused and why.
TEST_F(BoardServiceTest, ARefusedCommandLeavesTheBoardAsItWasAndIsAuditedOnce) {
  library_ = gatedLibrary();
  BoardService& service = start({10s, 10s}, benchRules(InterlockMode::refuse));
  ASSERT_EQ(service.call(kFive, as(Command::setOne(3, true), Role::operate)).outcome, Outcome::ok);
  const auto onlyFirst =
      std::make_shared<const std::vector<OutputRef>>(std::vector<OutputRef>{{kFive, 1}});
  struct Case {
    Command command;
    Outcome outcome;
    std::string message;
    int output;
  };
  const std::vector<Case> cases = {
      {as(Command::setOne(1, true), Role::read), Outcome::forbidden,
       "the token 'dashboard' may only read: output 0:1/1 (heater) was not switched", 1},
      {as(Command::setAll({0, 0, 0, 0, 0}), Role::read), Outcome::forbidden,
       "the token 'dashboard' may only read: board 0:1 was not written", 1},
      {as(Command::setOne(5, true), Role::operate, onlyFirst), Outcome::forbidden,
       "the token 'kitchen' may not switch output 0:1/5 (it may switch 0:1/1)", 5},
      {as(Command::setOne(4, true), Role::operate), Outcome::locked, "output 0:1/4 is locked", 4},
      {as(Command::setAll({0, 0, 1, 1, 0}), Role::operate), Outcome::locked,
       "output 0:1/4 is locked: the states would switch it on", 4},
      {as(Command::pulse(1, 45 * 60'000), Role::operate), Outcome::invalidValue,
       "a pulse of 45min is longer than output 0:1/1 (heater)'s max_on of 30min", 1},
      {as(Command::pulse(2, 3'600'000), Role::operate), Outcome::interlocked,
       "output 0:1/2 (blind-up) was not switched on: output 0:1/3 (blind-down) of its interlock "
       "group is on; switch that off first",
       2},
      {as(Command::setAll({0, 1, 0, 0, 0}), Role::operate), Outcome::interlocked,
       "output 0:1/2 (blind-up) was not switched on: output 0:1/3 (blind-down) of its interlock "
       "group is on; switch that off first",
       2},
      {as(Command::setAll({0, 1, 1, 0, 0}), Role::operate), Outcome::interlocked,
       "the states would switch on output 0:1/2 (blind-up) and output 0:1/3 (blind-down), which "
       "are interlocked: at most one of them may be on",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const int writes = Gate::instance().writes[0];
    const std::size_t records = auditCount();
    const CommandResult result = service.call(kFive, c.command);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.board.states, (std::vector<int>{0, 0, 1, 0, 0}));
    EXPECT_TRUE(result.board.pulsing.empty());
    EXPECT_EQ(Gate::instance().writes[0], writes);
    EXPECT_EQ(sim::boardState(sim::demoBoardPath(0, 1)),
              (std::vector<std::uint8_t>{0, 0, 1, 0, 0}));
    const std::vector<AuditRecord> added = auditSince(records);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].output, (OutputRef{kFive, c.output}));
    EXPECT_EQ(added[0].refused, outcomeCode(c.outcome));
    EXPECT_EQ(added[0].reason, c.message);
    EXPECT_EQ(added[0].cause, "api");
    EXPECT_EQ(added[0].by, c.command.actor.by);
  }
}

// Break before make: the other output goes off and reads back off, the dead time passes, then the
// output goes on; the audit trail shows that order. When the other does not go off, or the dead
// time would outlast the request, the output asked for stays off.
TEST_F(BoardServiceTest, BreakBeforeMakeSwitchesOnOnlyOnceTheOtherIsOff) {
  library_ = gatedLibrary();
  constexpr auto kDeadTime = 40ms;
  BoardService& service =
      start({10s, 10s, 2s}, benchRules(InterlockMode::breakBeforeMake, kDeadTime));
  const std::string by = "kitchen 127.0.0.1:5556";
  struct Case {
    const char* what;
    Command command;
    std::chrono::milliseconds deadTime;
    int stuckOn;     // output 3 reads back on, whatever it is told
    int failingOff;  // switching output 3 off fails
    Outcome outcome;
    std::string message;
    std::vector<int> states;
    std::vector<int> switchedOff;
  };
  const std::vector<Case> cases = {
      {"setOne", Command::setOne(2, true), kDeadTime, 0, 0, Outcome::ok, "", {0, 1, 0, 0, 0}, {3}},
      {"pulse",
       Command::pulse(2, 3'600'000),
       kDeadTime,
       0,
       0,
       Outcome::ok,
       "",
       {0, 1, 0, 0, 0},
       {3}},
      {"setAll",
       Command::setAll({1, 1, 0, 0, 0}),
       kDeadTime,
       0,
       0,
       Outcome::ok,
       "",
       {1, 1, 0, 0, 0},
       {3}},
      {"the other stays on",
       Command::setOne(2, true),
       kDeadTime,
       3,
       0,
       Outcome::interlocked,
       "output 0:1/3 (blind-down) did not switch off (it reads back on): output 0:1/2 (blind-up) "
       "was not switched on",
       {0, 0, 1, 0, 0},
       {}},
      {"switching the other off fails",
       Command::setOne(2, true),
       kDeadTime,
       0,
       3,
       Outcome::notAnswering,
       "board 0:1 is not answering (writeRelayOutput failed)",
       {0, 0, 1, 0, 0},
       {}},
      {"a dead time past the deadline",
       Command::setOne(2, true),
       3s,
       0,
       0,
       Outcome::busy,
       "board 0:1: the interlock's dead time of 3s would end after this request's deadline (2s "
       "from its arrival): nothing was switched",
       {0, 0, 1, 0, 0},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service.setRules(
        std::make_shared<const RelayRules>(benchRules(InterlockMode::breakBeforeMake, c.deadTime)));
    Gate::instance().reset();
    ASSERT_EQ(service.call(kFive, as(Command::setAll({0, 0, 1, 0, 0}), Role::operate)).outcome,
              Outcome::ok);
    Gate::instance().stuckOnOutput = c.stuckOn;
    Gate::instance().failingOffOutput = c.failingOff;
    const std::size_t records = auditCount();
    const CommandResult result = service.call(kFive, as(c.command, Role::operate));
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.switchedOff, c.switchedOff);
    const auto held = sim::boardState(sim::demoBoardPath(0, 1));
    EXPECT_EQ(std::vector<int>(held.begin(), held.end()), c.states);
    const std::vector<AuditRecord> added = auditSince(records);
    if (c.outcome == Outcome::ok) {
      // 3 off by the interlock, then what the command switched on, the dead time between.
      ASSERT_GE(added.size(), 2u);
      EXPECT_EQ(added[0].output, (OutputRef{kFive, 3}));
      EXPECT_EQ(added[0].to, 0);
      EXPECT_EQ(added[0].cause, "interlock");
      EXPECT_EQ(added[0].by, by);
      for (std::size_t i = 1; i < added.size(); ++i) {
        EXPECT_EQ(added[i].to, 1);
        EXPECT_EQ(added[i].cause, "api");
        EXPECT_EQ(added[i].by, by);
        EXPECT_GE(added[i].time - added[0].time, c.deadTime);
      }
      EXPECT_EQ(added.back().output, (OutputRef{kFive, 2}));
    } else if (c.outcome == Outcome::notAnswering) {
      EXPECT_TRUE(added.empty());  // nothing changed, and the board is to blame, not a rule
    } else {
      ASSERT_EQ(added.size(), 1u);
      EXPECT_EQ(added[0].output, (OutputRef{kFive, 2}));
      EXPECT_EQ(added[0].refused, outcomeCode(c.outcome));
      EXPECT_EQ(added[0].reason, c.message);
    }
  }
}

// Another program switched one of a group on since the last poll: the interlock reads the board
// before it decides, and a write elsewhere audits that change as the other program's.
TEST_F(BoardServiceTest, AnInterlockDecidesOnTheBoardAsItIsNotAsLastPolled) {
  BoardService& service = start({10s, 10s}, benchRules(InterlockMode::refuse));
  ASSERT_EQ(service.call(kFive, Command::read()).board.states, (std::vector<int>{0, 0, 0, 0, 0}));
  sim::setBoardState(sim::demoBoardPath(0, 1), {0, 0, 1, 0, 0});
  const CommandResult refused = service.call(kFive, as(Command::setOne(2, true), Role::operate));
  EXPECT_EQ(refused.outcome, Outcome::interlocked) << refused.message;
  EXPECT_EQ(refused.board.states, (std::vector<int>{0, 0, 1, 0, 0}));

  sim::setBoardState(sim::demoBoardPath(0, 1), {0, 0, 1, 0, 1});
  const std::size_t records = auditCount();
  ASSERT_EQ(service.call(kFive, as(Command::setOne(1, true), Role::operate)).outcome, Outcome::ok);
  const std::vector<AuditRecord> added = auditSince(records);
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].output, (OutputRef{kFive, 1}));
  EXPECT_EQ(added[0].cause, "api");
  EXPECT_EQ(added[0].by, "kitchen 127.0.0.1:5556");
  EXPECT_EQ(added[1].output, (OutputRef{kFive, 5}));
  EXPECT_EQ(added[1].cause, "external");
  EXPECT_EQ(added[1].by, "");
}

}  // namespace
}  // namespace mirdane::daemon
