// The board service's rules that act by themselves, on the simulated boards: a longest on-time
// switching an output off however it came on, an off disarming it, the start states at the first
// open and when a board comes back after a power cut, what the store remembers carried across a
// restart (the state to restore, deadlines and pulse ends that must not be extended), switches
// made by another program, and the stop states.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "board_service.h"
#include "linked_board_library.h"
#include "simulated_machine.h"

namespace mirdane::daemon {
namespace {

using namespace std::chrono_literals;

const BoardAddress kFive{0, 1};
const BoardAddress kNine{1, 2};

OutputRef out(const BoardAddress& board, int output) { return OutputRef{board, output}; }

class BoardServiceTimersTest : public ::testing::Test {
 protected:
  void SetUp() override { mirdane::testing::attachToDemoBoards(); }
  void TearDown() override {
    service_.reset();
    detachProcess();
    sim::reset();
  }

  OutputRules& rule(const OutputRef& ref) {
    return rules_->boards[common::boardIndex(ref.board)]
        .outputs[static_cast<std::size_t>(ref.output - 1)];
  }

  // A service with the rules set so far, remembering in store_ (or in its workers only) and
  // auditing to audit_; returns once every board's first open has been tried (and its start
  // states set).
  BoardService& start(bool withStore = true) {
    service_.reset();
    service_ = std::make_unique<BoardService>(
        library_, ServiceOptions{50ms, 100ms},
        [this](Severity, const std::string& line) {
          const std::lock_guard<std::mutex> lock(mutex_);
          logLines_.push_back(line);
        },
        ServiceRules{rules_, withStore ? &store_ : nullptr, &audit_});
    service_->awaitFirstOpens();
    return *service_;
  }

  // Waits (bounded) until `wanted` holds of the board's snapshot; true when it did.
  bool waitFor(const BoardAddress& board, const std::function<bool(const BoardSnapshot&)>& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (wanted(service_->board(board))) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  static std::function<bool(const BoardSnapshot&)> statesAre(std::vector<int> states) {
    return [states](const BoardSnapshot& board) {
      return board.status == BoardStatus::ok && board.states == states;
    };
  }

  // "cause from->to" of each audit record of `ref`, oldest first.
  std::vector<std::string> recordsOf(const OutputRef& ref) const {
    std::vector<std::string> found;
    for (const AuditRecord& record : audit_.newest(std::nullopt, kAuditMemoryLimit)) {
      if (!(record.output == ref)) continue;
      found.push_back(record.cause + " " + std::to_string(record.from) + "->" +
                      std::to_string(record.to));
    }
    return found;
  }

  // The newest of them, "none" when there is none.
  std::string lastRecordOf(const OutputRef& ref) const {
    const std::vector<std::string> records = recordsOf(ref);
    return records.empty() ? "none" : records.back();
  }

  bool logged(const std::string& text) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(logLines_.begin(), logLines_.end(),
                       [&](const std::string& line) { return line == text; });
  }

  static std::optional<WallClock::time_point> offAtOf(const BoardSnapshot& board, int output) {
    const auto index = static_cast<std::size_t>(output - 1);
    return index < board.offAt.size() ? board.offAt[index] : std::nullopt;
  }

  common::BoardLibrary library_ = test_support::linkedSimulatedLibrary();
  std::shared_ptr<RelayRules> rules_ = std::make_shared<RelayRules>();
  StateStore store_;
  AuditLog audit_{[](Severity, const std::string&) {}};
  std::mutex mutex_;
  std::vector<std::string> logLines_;
  std::unique_ptr<BoardService> service_;
};

// A command, a toggle, a write of all and another program (on a locked output) each switch an
// output on; each is switched off when its longest on-time ends, and audited so.
TEST_F(BoardServiceTimersTest, MaxOnSwitchesOffHoweverTheOutputCameOn) {
  for (int output = 1; output <= 4; ++output) rule(out(kFive, output)).maxOn = 150ms;
  rule(out(kFive, 4)).locked = true;
  BoardService& service = start();
  struct Case {
    Command command;
    int output;
  };
  const std::vector<Case> cases = {
      {Command::setAll({0, 0, 1, 0, 0}), 3},
      {Command::setOne(1, true), 1},
      {Command::toggle(2), 2},
  };
  for (const Case& c : cases) {
    const WallClock::time_point before = WallClock::now();
    const CommandResult result = service.call(kFive, c.command);
    const WallClock::time_point after = WallClock::now();
    ASSERT_EQ(result.outcome, Outcome::ok) << result.message;
    EXPECT_EQ(result.board.states[static_cast<std::size_t>(c.output - 1)], 1);
    const std::optional<WallClock::time_point> offAt = offAtOf(result.board, c.output);
    ASSERT_TRUE(offAt) << "output " << c.output;
    EXPECT_GE(*offAt, before + 150ms) << "output " << c.output;
    EXPECT_LE(*offAt, after + 150ms) << "output " << c.output;
  }
  EXPECT_TRUE(waitFor(kFive, statesAre({0, 0, 0, 0, 0})));
  for (int output = 1; output <= 3; ++output) {
    EXPECT_EQ(lastRecordOf(out(kFive, output)), "max_on 1->0") << "output " << output;
  }

  sim::setBoardState(sim::demoBoardPath(0, 1), {0, 0, 0, 1, 0});  // another program
  EXPECT_TRUE(waitFor(kFive, [](const BoardSnapshot& board) {
    return board.states[3] == 1 && offAtOf(board, 4).has_value();
  }));
  EXPECT_TRUE(waitFor(kFive, statesAre({0, 0, 0, 0, 0})));
  EXPECT_EQ(recordsOf(out(kFive, 4)), (std::vector<std::string>{"external 0->1", "max_on 1->0"}));
  EXPECT_TRUE(service.board(kFive).offAt.empty());
  EXPECT_EQ(sim::boardState(sim::demoBoardPath(0, 1)), (std::vector<std::uint8_t>{0, 0, 0, 0, 0}));
  // What the daemon set is remembered; another program's switch is not.
  EXPECT_EQ(store_.get(out(kFive, 1)).lastSet, false);
  sim::setBoardState(sim::demoBoardPath(1, 2), {1, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(waitFor(kNine, statesAre({1, 0, 0, 0, 0, 0, 0, 0, 0})));
  EXPECT_EQ(recordsOf(out(kNine, 1)), (std::vector<std::string>{"external 0->1"}));
  EXPECT_EQ(store_.get(out(kNine, 1)).lastSet, std::nullopt);
}

// A longest on-time that ends while the board fails is tried again until the output is off.
TEST_F(BoardServiceTimersTest, MaxOnIsTriedAgainWhileTheBoardFails) {
  rule(out(kFive, 1)).maxOn = 150ms;
  BoardService& service = start(false);
  const CommandResult on = service.call(kFive, Command::setOne(1, true));
  ASSERT_TRUE(offAtOf(on.board, 1));
  sim::BoardBehaviour broken;
  broken.failWrite = true;
  sim::setBehaviour(sim::demoBoardPath(0, 1), broken);
  ASSERT_TRUE(
      waitFor(kFive, [](const BoardSnapshot& board) { return board.status != BoardStatus::ok; }));
  std::this_thread::sleep_for(300ms);  // past the deadline, with the board still failing
  EXPECT_EQ(sim::boardState(sim::demoBoardPath(0, 1))[0], 1);
  sim::setBehaviour(sim::demoBoardPath(0, 1), {});
  EXPECT_TRUE(waitFor(kFive, statesAre({0, 0, 0, 0, 0})));
  EXPECT_EQ(lastRecordOf(out(kFive, 1)), "max_on 1->0");
  EXPECT_EQ(sim::boardState(sim::demoBoardPath(0, 1))[0], 0);
}

// An off disarms: the next on gets a deadline of its own, max_on from then, not the old one.
TEST_F(BoardServiceTimersTest, AnOffDisarmsAndTheNextOnArmsAfresh) {
  rule(out(kFive, 1)).maxOn = 1h;
  BoardService& service = start();
  const CommandResult first = service.call(kFive, Command::setOne(1, true));
  ASSERT_TRUE(offAtOf(first.board, 1));
  EXPECT_EQ(store_.get(out(kFive, 1)).offAt, offAtOf(first.board, 1));
  ASSERT_TRUE(first.board.json);
  EXPECT_EQ(nlohmann::json::parse(*first.board.json)["off_at"],
            nlohmann::json::parse(R"([")" + utcTimeText(*offAtOf(first.board, 1)) +
                                  R"(", null, null, null, null])"));

  const CommandResult off = service.call(kFive, Command::setOne(1, false));
  EXPECT_EQ(offAtOf(off.board, 1), std::nullopt);
  EXPECT_EQ(store_.get(out(kFive, 1)).offAt, std::nullopt);

  std::this_thread::sleep_for(20ms);  // so that a deadline kept from the first on would show
  const WallClock::time_point before = WallClock::now();
  const CommandResult again = service.call(kFive, Command::setOne(1, true));
  ASSERT_TRUE(offAtOf(again.board, 1));
  EXPECT_GE(*offAtOf(again.board, 1), before + 1h);
  // A write of on to an output already on does not extend it.
  const CommandResult rewritten = service.call(kFive, Command::setOne(1, true));
  EXPECT_EQ(offAtOf(rewritten.board, 1), offAtOf(again.board, 1));
}

// Each output of a nine-output board shows one start rule at the first open.
TEST_F(BoardServiceTimersTest, StartStatesAndWhatRanOutWhileTheDaemonWasDown) {
  const WallClock::time_point now = WallClock::now();
  struct Case {
    int output;
    StartState start;
    std::optional<std::chrono::milliseconds> maxOn;
    OutputMemory stored;
    int found;  // as the board is when the service starts
    int expected;
    std::vector<std::string> records;
  };
  const auto memory = [](std::optional<bool> lastSet, std::optional<WallClock::time_point> offAt,
                         std::optional<WallClock::time_point> pulseEnd) {
    OutputMemory remembered;
    remembered.lastSet = lastSet;
    remembered.offAt = offAt;
    remembered.pulseEnd = pulseEnd;
    return remembered;
  };
  const std::vector<Case> cases = {
      {1, StartState::keep, std::nullopt, memory(true, {}, {}), 0, 0, {}},
      {2, StartState::off, std::nullopt, {}, 1, 0, {"start 1->0"}},
      {3, StartState::on, std::nullopt, {}, 0, 1, {"start 0->1"}},
      {4, StartState::restore, std::nullopt, memory(true, {}, {}), 0, 1, {"restore 0->1"}},
      {5, StartState::restore, std::nullopt, memory(false, {}, {}), 1, 0, {"restore 1->0"}},
      {6, StartState::restore, std::nullopt, {}, 1, 1, {}},
      {7, StartState::keep, std::nullopt, memory({}, {}, now - 1s), 1, 0, {"pulse 1->0"}},
      {8, StartState::keep, 1h, memory({}, now - 1s, {}), 1, 0, {"max_on 1->0"}},
      {9, StartState::restore, 1h, memory(true, now - 1s, {}), 0, 0, {}},
  };
  std::vector<std::uint8_t> found;
  std::vector<int> expected;
  for (const Case& c : cases) {
    rule(out(kNine, c.output)).start = c.start;
    rule(out(kNine, c.output)).maxOn = c.maxOn;
    store_.set(out(kNine, c.output), c.stored);
    found.push_back(static_cast<std::uint8_t>(c.found));
    expected.push_back(c.expected);
  }
  sim::setBoardState(sim::demoBoardPath(1, 2), found);
  start();
  const auto held = sim::boardState(sim::demoBoardPath(1, 2));
  EXPECT_EQ(std::vector<int>(held.begin(), held.end()), expected);
  EXPECT_EQ(service_->board(kNine).states, expected);
  for (const Case& c : cases) {
    EXPECT_EQ(recordsOf(out(kNine, c.output)), c.records) << "output " << c.output;
  }
  EXPECT_TRUE(logged("output 1:2/6: nothing stored to restore: left as found"));
  EXPECT_EQ(store_.get(out(kNine, 7)).pulseEnd, std::nullopt);
  EXPECT_EQ(store_.get(out(kNine, 8)).offAt, std::nullopt);
  EXPECT_EQ(store_.get(out(kNine, 3)).lastSet, true);
}

// A pulse is remembered while it runs, with or without rules: one cut short by the daemon's end
// still runs out its time after a restart and is switched off then.
TEST_F(BoardServiceTimersTest, APulseCutShortByARestartEndsOnTime) {
  BoardService& service = start();
  const WallClock::time_point before = WallClock::now();
  ASSERT_EQ(service.call(kFive, Command::pulse(2, 3'600'000)).outcome, Outcome::ok);
  const std::optional<WallClock::time_point> end = store_.get(out(kFive, 2)).pulseEnd;
  ASSERT_TRUE(end);
  EXPECT_GE(*end, before + 1h);

  // A SIGKILL leaves the store as the worker last gave it and the board on: made so here after
  // a clean stop, with the pulse brought nearly to its end.
  OutputMemory running = store_.get(out(kFive, 2));
  service_.reset();
  ASSERT_EQ(store_.get(out(kFive, 2)).pulseEnd, std::nullopt);  // a clean stop ended it
  running.pulseEnd = WallClock::now() + 150ms;
  store_.set(out(kFive, 2), running);
  sim::setBoardState(sim::demoBoardPath(0, 1), {0, 1, 0, 0, 0});
  start();
  EXPECT_EQ(service_->board(kFive).pulsing, (std::vector<int>{2}));
  EXPECT_EQ(service_->board(kFive).states, (std::vector<int>{0, 1, 0, 0, 0}));
  EXPECT_TRUE(waitFor(kFive, statesAre({0, 0, 0, 0, 0})));
  EXPECT_TRUE(service_->board(kFive).pulsing.empty());
  EXPECT_EQ(lastRecordOf(out(kFive, 2)), "pulse 1->0");
  EXPECT_EQ(store_.get(out(kFive, 2)).pulseEnd, std::nullopt);
}

// What the daemon set comes back after a restart whatever the board did meanwhile, and a longest
// on-time keeps the deadline it had: a restart never extends it.
TEST_F(BoardServiceTimersTest, RestoreAcrossARestartKeepsTheDeadline) {
  rule(out(kFive, 1)).start = StartState::restore;
  rule(out(kFive, 1)).maxOn = 1h;
  rule(out(kFive, 2)).start = StartState::restore;
  BoardService& first = start();
  ASSERT_EQ(first.call(kFive, Command::setOne(1, true)).outcome, Outcome::ok);
  ASSERT_EQ(first.call(kFive, Command::setOne(2, true)).outcome, Outcome::ok);
  const CommandResult last = first.call(kFive, Command::setOne(2, false));
  const std::optional<WallClock::time_point> deadline = offAtOf(last.board, 1);
  ASSERT_TRUE(deadline);
  service_.reset();

  sim::setBoardState(sim::demoBoardPath(0, 1), {0, 1, 0, 0, 0});  // meanwhile, by other hands
  std::this_thread::sleep_for(100ms);  // so that a deadline armed again would be later
  start();
  EXPECT_EQ(service_->board(kFive).states, (std::vector<int>{1, 0, 0, 0, 0}));
  EXPECT_EQ(lastRecordOf(out(kFive, 1)), "restore 0->1");
  EXPECT_EQ(lastRecordOf(out(kFive, 2)), "restore 1->0");
  const std::optional<WallClock::time_point> kept = offAtOf(service_->board(kFive), 1);
  ASSERT_TRUE(kept);
  EXPECT_LE(*kept, *deadline);
  EXPECT_LT(*deadline - *kept, 1ms);  // the same, to the store's precision
}

// A board that lost its power comes back with every relay off: the service puts back what it had
// set (restore) and the start states, as at its own start.
TEST_F(BoardServiceTimersTest, ABoardBackAfterAPowerCutGetsItsStartStates) {
  rule(out(kFive, 2)).start = StartState::restore;
  rule(out(kFive, 3)).start = StartState::on;
  BoardService& service = start();
  ASSERT_EQ(service.board(kFive).states, (std::vector<int>{0, 0, 1, 0, 0}));
  ASSERT_EQ(service.call(kFive, Command::setOne(2, true)).outcome, Outcome::ok);
  ASSERT_EQ(service.call(kFive, Command::setOne(4, true)).outcome, Outcome::ok);

  sim::removeInterface(sim::demoBoardPath(0, 1));
  ASSERT_TRUE(waitFor(
      kFive, [](const BoardSnapshot& board) { return board.status == BoardStatus::absent; }));
  sim::addDemoBoard(0, 1);  // every relay off
  EXPECT_TRUE(waitFor(kFive, statesAre({0, 1, 1, 0, 0})));
  EXPECT_EQ(lastRecordOf(out(kFive, 2)), "restore 0->1");
  EXPECT_EQ(recordsOf(out(kFive, 3)), (std::vector<std::string>{"start 0->1", "start 0->1"}));
}

// A board that stopped answering for a moment and opens again with its relays as they were did
// not lose power: an output switched off on purpose stays off although its start state is "on".
TEST_F(BoardServiceTimersTest, ABoardBackWithItsRelaysAsTheyWereKeepsThem) {
  rule(out(kFive, 3)).start = StartState::on;
  rule(out(kFive, 4)).start = StartState::off;
  BoardService& service = start();
  ASSERT_EQ(service.call(kFive, Command::setOne(3, false)).outcome, Outcome::ok);
  ASSERT_EQ(service.call(kFive, Command::setOne(4, true)).outcome, Outcome::ok);

  sim::failCall("readReport", 0);
  EXPECT_EQ(service.call(kFive, Command::read()).outcome, Outcome::notAnswering);
  EXPECT_EQ(service.call(kFive, Command::read()).outcome, Outcome::ok);  // opened again
  EXPECT_EQ(service.board(kFive).states, (std::vector<int>{0, 0, 0, 1, 0}));
  EXPECT_EQ(lastRecordOf(out(kFive, 3)), "api 1->0");
  EXPECT_EQ(lastRecordOf(out(kFive, 4)), "api 0->1");
}

// stop = "off" after the pulses end; the state the daemon set stays remembered for a restore.
TEST_F(BoardServiceTimersTest, StopSwitchesOffWhatMustBeOffAfterThePulses) {
  rule(out(kFive, 1)).stop = StopState::off;
  rule(out(kFive, 3)).stop = StopState::off;
  BoardService& service = start();
  ASSERT_EQ(service.call(kFive, Command::setOne(1, true)).outcome, Outcome::ok);
  ASSERT_EQ(service.call(kFive, Command::setOne(2, true)).outcome, Outcome::ok);
  ASSERT_EQ(service.call(kFive, Command::pulse(3, 3'600'000)).outcome, Outcome::ok);
  service.stop();
  EXPECT_EQ(sim::boardState(sim::demoBoardPath(0, 1)), (std::vector<std::uint8_t>{0, 1, 0, 0, 0}));
  EXPECT_EQ(lastRecordOf(out(kFive, 1)), "stop 1->0");
  EXPECT_EQ(lastRecordOf(out(kFive, 3)), "pulse 1->0");
  EXPECT_EQ(store_.get(out(kFive, 1)).lastSet, true);
  EXPECT_EQ(store_.get(out(kFive, 3)).pulseEnd, std::nullopt);
}

}  // namespace
}  // namespace mirdane::daemon
