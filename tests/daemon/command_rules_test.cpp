// The rules a command meets, decided without a board: a table per rule of commands, the states
// as known and who asks, against the refusal (its code, message and the output it is about) or
// the plan (what an interlock switches off first, and the dead time).
#include "command_rules.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace mirdane::daemon {
namespace {

using namespace std::chrono_literals;
using Decision = RuleDecision::Kind;

const BoardAddress kFive{0, 1};
const BoardAddress kNine{1, 2};

// 0:1: 1 heater (max_on 30min), 2 and 3 the blinds (interlocked, refuse), 4 locked (pump).
// 1:2: 1-2 and 2-3 two break-before-make groups (500ms and 200ms), 4 locked and 5 in a third.
RelayRules testRules() {
  // The outputs arrays count from 0 and the interlock members from 1: outputs[3] is output 4, the
  // pump, while {kFive, 2} is outputs[1], blind-up.
  RelayRules rules;
  auto& five = rules.boards[common::boardIndex(kFive)];
  five.outputs[0].name = "heater";
  five.outputs[0].maxOn = 30min;
  five.outputs[1].name = "blind-up";
  five.outputs[2].name = "blind-down";
  five.outputs[3].name = "pump";
  five.outputs[3].locked = true;
  auto& nine = rules.boards[common::boardIndex(kNine)];
  nine.outputs[3].locked = true;
  // The dead time is 0 because this mode refuses the command and has nothing to wait for.
  rules.interlocks.push_back({{{kFive, 2}, {kFive, 3}}, InterlockMode::refuse, 0ms});
  rules.interlocks.push_back({{{kNine, 1}, {kNine, 2}}, InterlockMode::breakBeforeMake, 500ms});
  // Shares output 2 with the group above, so switching 2 on can meet both groups at once and has
  // to settle on one dead time. Outputs 1 and 3 have no group in common and may be on together.
  rules.interlocks.push_back({{{kNine, 2}, {kNine, 3}}, InterlockMode::breakBeforeMake, 200ms});
  // Pairs a locked output with a free one, for the case where the interlock would have to switch
  // off what nobody may switch.
  rules.interlocks.push_back({{{kNine, 4}, {kNine, 5}}, InterlockMode::breakBeforeMake, 0ms});
  return rules;
}

// Makes a command look as if it came from a token. Without a list, actor.allowed stays as the
// command had it, which the tests use for a token free to switch any output; a list that is given
// but empty means a token that may switch none.
Command by(Command command, Role role,
           std::optional<std::vector<OutputRef>> allowed = std::nullopt) {
  command.actor.cause = "api";
  // The refusals quote the part before the space: 'dashboard' for a read token and 'kitchen' for
  // one that operates. The expected messages depend on this pairing of name and role.
  command.actor.by = role == Role::read ? "dashboard 127.0.0.1:5555" : "kitchen 127.0.0.1:5556";
  command.actor.role = role;
  if (allowed) command.actor.allowed = std::make_shared<const std::vector<OutputRef>>(*allowed);
  return command;
}

Command operate(Command command) { return by(std::move(command), Role::operate); }

// The last two values are the output the refusal is about, counted from 1, and the state the
// command would have given it. A toggle of output 5 while it is on is refused with 5 and 0.
RuleDecision refusal(Outcome outcome, std::string message, int output, int wanted) {
  RuleDecision decision;
  decision.kind = Decision::refused;
  decision.refusal = RuleRefusal{outcome, std::move(message), output, wanted};
  return decision;
}

// Leaves kind at its default, so this stands for an allowed decision as long as RuleDecision
// starts out as one. Without arguments it is the empty plan: nothing to switch off first, no wait,
// and switchingOn 0 even when the command does switch an output on.
RuleDecision allowed(std::vector<int> switchOffFirst = {}, std::chrono::milliseconds deadTime = 0ms,
                     int switchingOn = 0) {
  RuleDecision decision;
  decision.plan = CommandPlan{std::move(switchOffFirst), deadTime, switchingOn};
  return decision;
}

struct Case {
  const char* what;
  BoardAddress board;
  Command command;
  // One state per output in board order, so index 0 is output 1. Toggles and writes of all are
  // judged against these.
  std::vector<int> states;
  RuleDecision expected;
};

const std::vector<int> kFiveOff{0, 0, 0, 0, 0};
const std::vector<int> kNineOff{0, 0, 0, 0, 0, 0, 0, 0, 0};

// Each case decided on fresh states, and on the same states as only last known: then either the
// same decision or a request to read the board first, never another answer.
void check(const std::vector<Case>& cases) {
  const RelayRules rules = testRules();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The true says that the states were just read, so a request to read them first would be a
    // wrong answer here and fails the comparison of kinds.
    const RuleDecision decision = decideCommand(rules, c.board, c.states, true, c.command);
    const RuleDecision& expected = c.expected;
    // Ends the whole table on a mismatch, because the fields compared next belong to one kind and
    // mean nothing for another.
    ASSERT_EQ(decision.kind, expected.kind);
    if (expected.kind == Decision::refused) {
      EXPECT_EQ(decision.refusal.outcome, expected.refusal.outcome);
      EXPECT_EQ(decision.refusal.message, expected.refusal.message);
      EXPECT_EQ(decision.refusal.output, expected.refusal.output);
      EXPECT_EQ(decision.refusal.wanted, expected.refusal.wanted);
    } else {
      EXPECT_EQ(decision.plan.switchOffFirst, expected.plan.switchOffFirst);
      EXPECT_EQ(decision.plan.deadTime, expected.plan.deadTime);
      EXPECT_EQ(decision.plan.switchingOn, expected.plan.switchingOn);
    }
    const RuleDecision unread = decideCommand(rules, c.board, c.states, false, c.command);
    // Asking for the states is accepted for any case, so this loop alone would not notice a
    // command that waits without need. OnlyWhatDependsOnTheStatesWaitsForThem pins which ones may
    // wait.
    if (unread.kind == Decision::needsStates) continue;
    EXPECT_EQ(unread.kind, decision.kind);
    // Message and plan are compared whatever the kind: an allowed decision is expected to have an
    // empty message on both sides, and a refusal an empty plan.
    EXPECT_EQ(unread.refusal.message, decision.refusal.message);
    EXPECT_EQ(unread.plan.switchOffFirst, decision.plan.switchOffFirst);
  }
}

// A single-output command is judged by the output it names, so switching 5 off is refused even
// when 5 is off already. A write of all is judged by what it changes: {1, 0, 0, 0, 1} passes for a
// token limited to output 1 while 5 is on, and is refused over 5 while 5 is off. A read token gets
// no such comparison; its write of all is refused although nothing would change.
TEST(CommandRules, AReadTokenWritesNothingAndALimitedOneOnlyItsOutputs) {
  const std::string readOnly = "the token 'dashboard' may only read: ";
  const std::vector<OutputRef> first{{kFive, 1}};
  // Left open at the bracket, so that each case adds the list of outputs the token may switch and
  // whatever follows it.
  const std::string limited = "the token 'kitchen' may not switch output 0:1/5 (it may switch ";
  check({
      {"read token, setOne", kFive, by(Command::setOne(3, true), Role::read), kFiveOff,
       refusal(Outcome::forbidden, readOnly + "output 0:1/3 (blind-down) was not switched", 3, 1)},
      {"read token, toggle",
       kFive,
       by(Command::toggle(5), Role::read),
       {0, 0, 0, 0, 1},
       refusal(Outcome::forbidden, readOnly + "output 0:1/5 was not switched", 5, 0)},
      {"read token, pulse", kNine, by(Command::pulse(9, 100), Role::read), kNineOff,
       refusal(Outcome::forbidden, readOnly + "output 1:2/9 was not switched", 9, 1)},
      {"read token, setAll", kFive, by(Command::setAll({0, 0, 0, 0, 0}), Role::read), kFiveOff,
       refusal(Outcome::forbidden, readOnly + "board 0:1 was not written", 1, 0)},
      {"read token, read", kFive, by(Command::read(), Role::read), kFiveOff, allowed()},
      {"limited, outside its list", kFive, by(Command::setOne(5, false), Role::operate, first),
       kFiveOff, refusal(Outcome::forbidden, limited + "0:1/1)", 5, 0)},
      {"limited, pulse outside", kFive, by(Command::pulse(5, 10), Role::operate, first), kFiveOff,
       refusal(Outcome::forbidden, limited + "0:1/1)", 5, 1)},
      {"limited, its own", kFive, by(Command::setOne(1, true), Role::operate, first), kFiveOff,
       allowed()},
      {"limited, setAll changing only its own",
       kFive,
       by(Command::setAll({1, 0, 0, 0, 1}), Role::operate, first),
       {0, 0, 0, 0, 1},
       allowed()},
      {"limited, setAll changing another", kFive,
       by(Command::setAll({1, 0, 0, 0, 1}), Role::operate, first), kFiveOff,
       refusal(Outcome::forbidden, limited + "0:1/1): the states were not written", 5, 1)},
      {"limited to none", kFive, by(Command::setOne(1, true), Role::operate, {{}}), kFiveOff,
       refusal(Outcome::forbidden,
               "the token 'kitchen' may not switch output 0:1/1 (heater) (it may switch none)", 1,
               1)},
  });
}

// The lock holds against a command that names the output, even one asking for the state it already
// has. For a write of all the states decide: with output 4 on, {1, 0, 0, 1, 0} leaves it on and
// passes. The role is looked at before the lock, so a read token hears that it may only read.
TEST(CommandRules, ALockedOutputRefusesEveryWriterButAWriteAllThatLeavesItAlone) {
  const std::string locked = "output 0:1/4 (pump) is locked";
  check({
      {"setOne on", kFive, operate(Command::setOne(4, true)), kFiveOff,
       refusal(Outcome::locked, locked, 4, 1)},
      {"setOne to the state it has", kFive, operate(Command::setOne(4, false)), kFiveOff,
       refusal(Outcome::locked, locked, 4, 0)},
      {"toggle",
       kFive,
       operate(Command::toggle(4)),
       {0, 0, 0, 1, 0},
       refusal(Outcome::locked, locked, 4, 0)},
      {"pulse", kFive, operate(Command::pulse(4, 10)), kFiveOff,
       refusal(Outcome::locked, locked, 4, 1)},
      {"setAll changing it", kFive, operate(Command::setAll({0, 0, 0, 1, 0})), kFiveOff,
       refusal(Outcome::locked, locked + ": the states would switch it on", 4, 1)},
      {"setAll leaving it on",
       kFive,
       operate(Command::setAll({1, 0, 0, 1, 0})),
       {0, 0, 0, 1, 0},
       allowed()},
      {"read", kFive, operate(Command::read()), kFiveOff, allowed()},
      {"a read token is told it may only read", kFive, by(Command::setOne(4, true), Role::read),
       kFiveOff,
       refusal(Outcome::forbidden,
               "the token 'dashboard' may only read: output 0:1/4 (pump) was not switched", 4, 1)},
  });
}

// The limit itself is still allowed: 30 * 60'000 is 1800000ms, exactly the max_on of output 1, and
// one millisecond more is refused. The message gives whole minutes as minutes and 1800001 in
// milliseconds, so the two lengths never read the same.
TEST(CommandRules, APulseLongerThanMaxOnIsRefusedNamingBoth) {
  check({
      {"longer", kFive, operate(Command::pulse(1, 45 * 60'000)), kFiveOff,
       refusal(Outcome::invalidValue,
               "a pulse of 45min is longer than output 0:1/1 (heater)'s max_on of 30min", 1, 1)},
      {"a millisecond longer", kFive, operate(Command::pulse(1, 30 * 60'000 + 1)), kFiveOff,
       refusal(Outcome::invalidValue,
               "a pulse of 1800001ms is longer than output 0:1/1 (heater)'s max_on of 30min", 1,
               1)},
      {"as long", kFive, operate(Command::pulse(1, 30 * 60'000)), kFiveOff, allowed()},
      {"no max_on", kFive, operate(Command::pulse(5, 3'600'000)), kFiveOff, allowed()},
  });
}

// What counts is the state before the write, not just the one after it. {0, 1, 0, 0, 0} would
// leave a single blind output on, yet it is refused while output 3 is on, since one write would
// switch both over with no pause between them.
TEST(CommandRules, InRefuseModeTurningOneOnWhileAnotherIsOnIsRefused) {
  const std::string refused =
      "output 0:1/2 (blind-up) was not switched on: output 0:1/3 (blind-down) of its interlock "
      "group is on; switch that off first";
  // Output 3, blind-down, is on: the state that blocks output 2 in the refused cases and must not
  // get in the way of switching 3 itself off or of outputs outside the group.
  const std::vector<int> downOn{0, 0, 1, 0, 0};
  check({
      {"setOne", kFive, operate(Command::setOne(2, true)), downOn,
       refusal(Outcome::interlocked, refused, 2, 1)},
      {"toggle turning it on", kFive, operate(Command::toggle(2)), downOn,
       refusal(Outcome::interlocked, refused, 2, 1)},
      {"pulse", kFive, operate(Command::pulse(2, 100)), downOn,
       refusal(Outcome::interlocked, refused, 2, 1)},
      {"setAll switching them over in one write", kFive, operate(Command::setAll({0, 1, 0, 0, 0})),
       downOn, refusal(Outcome::interlocked, refused, 2, 1)},
      {"setOne off", kFive, operate(Command::setOne(2, false)), downOn, allowed()},
      {"toggle turning the other off", kFive, operate(Command::toggle(3)), downOn, allowed()},
      {"the other off", kFive, operate(Command::setOne(2, true)), kFiveOff, allowed()},
      {"outside the group", kFive, operate(Command::setOne(1, true)), downOn, allowed()},
      {"setAll leaving the one on", kFive, operate(Command::setAll({1, 0, 1, 0, 0})), downOn,
       allowed()},
  });
}

// The plan lists just the members that are on. With 1 and 3 both on, switching 2 on gives {1, 3}
// and 500ms, the longer of the two groups' dead times, so that both are respected. With the others
// off there is no wait. If a member to be switched off is locked, the command is refused, and the
// refusal is about the output asked for (5), not the locked one (4).
TEST(CommandRules, InBreakBeforeMakeModeThePlanSwitchesTheOthersOffFirst) {
  check({
      {"setOne",
       kNine,
       operate(Command::setOne(2, true)),
       {1, 0, 0, 0, 0, 0, 0, 0, 0},
       allowed({1}, 500ms, 2)},
      {"pulse",
       kNine,
       operate(Command::pulse(1, 100)),
       {0, 1, 0, 0, 0, 0, 0, 0, 0},
       allowed({2}, 500ms, 1)},
      {"toggle turning it on",
       kNine,
       operate(Command::toggle(2)),
       {0, 0, 1, 0, 0, 0, 0, 0, 0},
       allowed({3}, 200ms, 2)},
      {"in two groups, both others on: the longer dead time",
       kNine,
       operate(Command::setOne(2, true)),
       {1, 0, 1, 0, 0, 0, 0, 0, 0},
       allowed({1, 3}, 500ms, 2)},
      {"setAll switching them over",
       kNine,
       operate(Command::setAll({0, 1, 0, 0, 0, 0, 0, 0, 0})),
       {1, 0, 0, 0, 0, 0, 0, 0, 0},
       allowed({1}, 500ms, 2)},
      {"the others off: nothing first, no wait", kNine, operate(Command::setOne(2, true)), kNineOff,
       allowed()},
      {"switching off",
       kNine,
       operate(Command::setOne(1, false)),
       {1, 1, 0, 0, 0, 0, 0, 0, 0},
       allowed()},
      {"a locked other is not switched by the interlock",
       kNine,
       operate(Command::setOne(5, true)),
       {0, 0, 0, 1, 0, 0, 0, 0, 0},
       refusal(Outcome::locked,
               "output 1:2/4 is locked: the interlock would switch it off for output 1:2/5", 5, 1)},
  });
}

// Break-before-make does not help here, because the wanted states themselves break the group. This
// holds even if one of the two is on already, as output 1 is in the second case. The refusal is
// about the later of the two outputs, 3 and then 2. Outputs 1, 3 and 5 pass together, as no two of
// them share a group.
TEST(CommandRules, AWriteAllPuttingTwoOfAGroupOnIsRefusedWhole) {
  check({
      {"refuse mode", kFive, operate(Command::setAll({1, 1, 1, 0, 0})), kFiveOff,
       refusal(Outcome::interlocked,
               "the states would switch on output 0:1/2 (blind-up) and output 0:1/3 (blind-down), "
               "which "
               "are interlocked: at most one of them may be on",
               3, 1)},
      {"break-before-make mode",
       kNine,
       operate(Command::setAll({1, 1, 0, 0, 0, 0, 0, 0, 0})),
       {1, 0, 0, 0, 0, 0, 0, 0, 0},
       refusal(Outcome::interlocked,
               "the states would switch on output 1:2/1 and output 1:2/2, which are interlocked: "
               "at most "
               "one of them may be on",
               2, 1)},
      {"one of each group", kNine, operate(Command::setAll({1, 0, 1, 0, 1, 0, 0, 0, 0})), kNineOff,
       allowed()},
  });
}

// What can be decided before the board is read (so the board is not even opened for it), and
// what waits for its states.
TEST(CommandRules, OnlyWhatDependsOnTheStatesWaitsForThem) {
  const RelayRules rules = testRules();
  // Shows that a wait can come from the token alone: with no rules, a limited token's write of all
  // still needs the states, to tell which outputs it would change.
  const RelayRules none;
  const struct {
    const char* what;
    // Refers to the two objects above, which therefore have to outlive the table.
    const RelayRules& rules;
    BoardAddress board;
    Command command;
    Decision kind;
  } cases[] = {
      {"no rules at all", none, kFive, operate(Command::setAll({1, 1, 1, 1, 1})),
       Decision::allowed},
      {"an output in no group", rules, kFive, operate(Command::setOne(1, true)), Decision::allowed},
      {"off, in a group", rules, kFive, operate(Command::setOne(2, false)), Decision::allowed},
      {"on, in a group", rules, kFive, operate(Command::setOne(2, true)), Decision::needsStates},
      {"a toggle in a group", rules, kFive, operate(Command::toggle(2)), Decision::needsStates},
      {"a setAll where an output is locked", rules, kFive,
       operate(Command::setAll({0, 0, 0, 0, 0})), Decision::needsStates},
      {"a limited token's setAll", none, kFive,
       by(Command::setAll({0, 0, 0, 0, 0}), Role::operate, {{{kFive, 1}}}), Decision::needsStates},
      {"a read token, in a group", rules, kFive, by(Command::setOne(2, true), Role::read),
       Decision::refused},
      {"a locked output", rules, kFive, operate(Command::setOne(4, true)), Decision::refused},
  };
  for (const auto& c : cases) {
    // The states are passed as not fresh, so the zeros must not decide anything. Switching off in
    // a group is allowed at once because it cannot put a second output on, and a read token or a
    // locked output is refused whatever the states are; a toggle has to wait, since its direction
    // is unknown.
    EXPECT_EQ(decideCommand(c.rules, c.board, kFiveOff, false, c.command).kind, c.kind) << c.what;
  }
}

}  // namespace
}  // namespace mirdane::daemon
