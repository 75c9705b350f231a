/*
 * Decides, from the relay rules and the states the caller holds, whether a command may go to its
 * board and which outputs must go off before it. The requester's role is checked first, then its
 * output list and the locks, then the interlocks; the first refusal ends the decision. Nothing
 * here touches a board: when the answer hangs on states that are not fresh, the decision is
 * needsStates, and a call with fresh states never gives that answer. An accepted command may carry
 * a plan for break-before-make switching.
 */
#include "command_rules.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "common/duration.h"

namespace mirdane::daemon {
namespace {

using Kind = Command::Kind;

bool writes(const Command& command) { return command.kind != Kind::read; }

bool takesOneOutput(const Command& command) {
  return command.kind == Kind::setOne || command.kind == Kind::toggle ||
         command.kind == Kind::pulse;
}

// Who the message says was refused: the token by name (an HTTP actor's `by` starts with it).
std::string requester(const Actor& actor) {
  // An API requester is cut at the first space, so "panel client" is named as the token 'panel';
  // with no space find() gives npos and the whole text stays.
  if (actor.by.empty()) return "this requester";
  if (actor.cause == "api") return "the token '" + actor.by.substr(0, actor.by.find(' ')) + "'";
  return actor.cause + " '" + actor.by + "'";
}

std::string listText(const std::vector<OutputRef>& refs) {
  if (refs.empty()) return "none";
  std::string text;
  for (const OutputRef& ref : refs) {
    if (!text.empty()) text += ", ";
    text += outputRefText(ref);
  }
  return text;
}

bool allowedFor(const Actor& actor, const OutputRef& ref) {
  // A null list allows every output, an empty one allows none. False therefore means there is a
  // list, which the refusal messages rely on when they dereference it.
  return actor.allowed == nullptr ||
         std::find(actor.allowed->begin(), actor.allowed->end(), ref) != actor.allowed->end();
}

// The state a command asks of `output` (1-based), given the states as known.
int wantedOf(const Command& command, const std::vector<int>& states, int output) {
  // Output 0 wraps to the largest index, which the bounds tests below reject. An output without a
  // known state counts as off, so toggling it asks for 1.
  const std::size_t index = static_cast<std::size_t>(output - 1);
  switch (command.kind) {
    case Kind::setOne:
      return command.on ? 1 : 0;
    case Kind::toggle:
      return index < states.size() && states[index] != 0 ? 0 : 1;
    case Kind::pulse:
      return 1;
    case Kind::setAll:
      return index < command.states.size() && command.states[index] != 0 ? 1 : 0;
    case Kind::read:
      break;
  }
  return index < states.size() ? states[index] : 0;
}

RuleDecision refused(Outcome outcome, std::string message, int output, int wanted) {
  RuleDecision decision;
  decision.kind = RuleDecision::Kind::refused;
  decision.refusal = RuleRefusal{outcome, std::move(message), output, wanted};
  return decision;
}

RuleDecision needsStates() {
  RuleDecision decision;
  decision.kind = RuleDecision::Kind::needsStates;
  return decision;
}

// The checks on the one output a setOne, toggle or pulse names, which need no states.
std::optional<RuleDecision> checkOneOutput(const RelayRules& rules, const OutputRef& ref,
                                           const std::vector<int>& states, const Command& command) {
  // With old states a toggle's wanted value may be out of date. It only goes into the refusal's
  // details; none of the checks here depends on it.
  const int wanted = wantedOf(command, states, ref.output);
  const OutputRules& output = rules.output(ref);
  if (!allowedFor(command.actor, ref)) {
    return refused(Outcome::forbidden,
                   requester(command.actor) + " may not switch " + outputText(rules, ref) +
                       " (it may switch " + listText(*command.actor.allowed) + ")",
                   ref.output, wanted);
  }
  // Refuses even a command that would leave the output as it is, unlike checkWriteAll, which looks
  // only at changes.
  if (output.locked) {
    return refused(Outcome::locked, outputText(rules, ref) + " is locked", ref.output, wanted);
  }
  // A pulse exactly as long as max_on passes: with a max_on of 2 s, 2000 ms is accepted and 2001
  // ms refused.
  if (command.kind == Kind::pulse && output.maxOn && command.milliseconds > output.maxOn->count()) {
    return refused(Outcome::invalidValue,
                   "a pulse of " +
                       common::durationText(std::chrono::milliseconds(command.milliseconds)) +
                       " is longer than " + outputText(rules, ref) + "'s max_on of " +
                       common::durationText(*output.maxOn),
                   ref.output, wanted);
  }
  return std::nullopt;
}

// The checks of a setAll against the token's list and the locks: only outputs it would change.
std::optional<RuleDecision> checkWriteAll(const RelayRules& rules, const BoardAddress& board,
                                          const std::vector<int>& states, bool fresh,
                                          const Command& command) {
  const BoardRules& boardRules = rules.board(board);
  // Only the first states.size() entries are looked at, so the rules must hold at least that many
  // outputs. The loop below also needs a command state for each of them.
  const bool anyLocked =
      std::any_of(boardRules.outputs.begin(),
                  boardRules.outputs.begin() + static_cast<std::ptrdiff_t>(states.size()),
                  [](const OutputRules& output) { return output.locked; });
  // With no list and no lock no output can be refused here, so the decision does not ask for a
  // fresh read.
  if (command.actor.allowed == nullptr && !anyLocked) return std::nullopt;
  // Old states could hide a change to a locked output, or report one that would not happen.
  if (!fresh) return needsStates();
  for (std::size_t i = 0; i < states.size(); ++i) {
    const int wanted = command.states[i] != 0 ? 1 : 0;
    // Writing back the state an output already has is allowed, locked or not. With states 1,0 and
    // 1,1 asked for, output 1 may be locked, and only output 2 is checked.
    if (wanted == states[i]) continue;
    const OutputRef ref{board, static_cast<int>(i + 1)};
    if (!allowedFor(command.actor, ref)) {
      return refused(Outcome::forbidden,
                     requester(command.actor) + " may not switch " + outputText(rules, ref) +
                         " (it may switch " + listText(*command.actor.allowed) +
                         "): the states were not written",
                     ref.output, wanted);
    }
    if (boardRules.outputs[i].locked) {
      return refused(Outcome::locked,
                     outputText(rules, ref) + " is locked: the states would switch it " +
                         (wanted != 0 ? "on" : "off"),
                     ref.output, wanted);
    }
  }
  return std::nullopt;
}

// The outputs `command` turns on (1-based), for the interlock checks: `states` as known.
std::vector<int> outputsTurnedOn(const Command& command, const std::vector<int>& states) {
  std::vector<int> on;
  if (command.kind == Kind::setAll) {
    for (std::size_t i = 0; i < command.states.size(); ++i) {
      if (command.states[i] != 0) on.push_back(static_cast<int>(i + 1));
    }
  } else if (takesOneOutput(command) &&
             wantedOf(command, states, static_cast<int>(command.output)) != 0) {
    on.push_back(static_cast<int>(command.output));
  }
  return on;
}

RuleDecision checkInterlocks(const RelayRules& rules, const BoardAddress& board,
                             const std::vector<int>& states, bool fresh, const Command& command) {
  RuleDecision allowed;
  if (rules.interlocks.empty()) return allowed;
  const auto isOn = [&](const std::vector<int>& list, int output) {
    const std::size_t index = static_cast<std::size_t>(output - 1);
    return index < list.size() && list[index] != 0;
  };
  // Two of one group on in the states asked for: no order of switching makes that right.
  if (command.kind == Kind::setAll) {
    std::vector<int> asked(command.states.begin(), command.states.end());
    for (const Interlock& group : rules.interlocks) {
      const OutputRef* first = nullptr;
      for (const OutputRef& ref : group.outputs) {
        if (!(ref.board == board) || !isOn(asked, ref.output)) continue;
        // For a group of outputs 1 and 3, asking for 1,0,1 stores output 1 here and is refused at
        // output 3. This needs no board states and applies in both interlock modes.
        if (first == nullptr) {
          first = &ref;
          continue;
        }
        return refused(Outcome::interlocked,
                       "the states would switch on " + outputText(rules, *first) + " and " +
                           outputText(rules, ref) +
                           ", which are interlocked: at most one of them may be on",
                       ref.output, 1);
      }
    }
  }
  // A toggle's direction is the board's to say: only a fresh state tells whether it turns on.
  const bool grouped =
      std::any_of(rules.interlocks.begin(), rules.interlocks.end(), [&](const Interlock& group) {
        // The first output's board stands for the whole group. The isOn tests further down compare
        // output numbers alone, so a group must keep to one board.
        return !group.outputs.empty() && group.outputs.front().board == board;
      });
  if (!grouped) return allowed;
  const std::vector<int> turnedOn = outputsTurnedOn(command, states);
  bool touchesGroup = false;
  for (const int output : turnedOn) {
    touchesGroup = touchesGroup || !rules.interlocksOf(OutputRef{board, output}).empty();
  }
  if (command.kind == Kind::toggle) {
    // Replaces the loop's result, because old states may say the toggle turns off, which leaves
    // turnedOn empty and the group unnoticed.
    touchesGroup = !rules.interlocksOf(OutputRef{board, static_cast<int>(command.output)}).empty();
  }
  if (!touchesGroup) return allowed;
  if (!fresh) return needsStates();

  std::vector<int> offFirst;
  std::chrono::milliseconds deadTime{0};
  // Stays 0 while no output has to go off first; otherwise it is the first output found that needs
  // another one off.
  int switchingOn = 0;
  // Refuse-mode groups first: a refusal changes nothing, so it must come before any plan.
  for (const InterlockMode mode : {InterlockMode::refuse, InterlockMode::breakBeforeMake}) {
    for (const int output : turnedOn) {
      const OutputRef target{board, output};
      for (const Interlock* group : rules.interlocksOf(target)) {
        if (group->mode != mode) continue;
        bool switching = false;
        for (const OutputRef& other : group->outputs) {
          // The target is no conflict with itself, so switching on an output that is already on,
          // with the rest of its group off, gives an empty plan.
          if (other == target || !isOn(states, other.output)) continue;
          if (mode == InterlockMode::refuse) {
            return refused(Outcome::interlocked,
                           outputText(rules, target) +
                               " was not switched on: " + outputText(rules, other) +
                               " of its interlock group is on; switch that off first",
                           output, 1);
          }
          const OutputRules& otherRules = rules.output(other);
          // A lock outranks the interlock: the whole command is refused instead of planning to
          // switch a locked output off. The refusal carries the output that was to go on, while
          // its message names both.
          if (otherRules.locked) {
            return refused(Outcome::locked,
                           outputText(rules, other) +
                               " is locked: the interlock would switch it "
                               "off for " +
                               outputText(rules, target),
                           output, 1);
          }
          switching = true;
          // An output can share more than one group with the targets, yet it should appear in the
          // plan once.
          if (std::find(offFirst.begin(), offFirst.end(), other.output) == offFirst.end()) {
            offFirst.push_back(other.output);
          }
        }
        if (!switching) continue;
        // The plan has a single pause for all its groups, so the longest wins: groups asking for
        // 200 ms and 500 ms give 500 ms.
        deadTime = std::max(deadTime, group->deadTime);
        if (switchingOn == 0) switchingOn = output;
      }
    }
  }
  // Outputs were collected in the order of the groups; sorting makes the plan ascending whatever
  // order the rules list them in. With outputs 1 and 2 in a break-before-make group, states 1,0
  // and 0,1 asked for, the plan is to switch 1 off before 2 goes on.
  std::sort(offFirst.begin(), offFirst.end());
  allowed.plan = CommandPlan{std::move(offFirst), deadTime, switchingOn};
  return allowed;
}

}  // namespace

std::string outputText(const RelayRules& rules, const OutputRef& ref) {
  std::string text = "output " + outputRefText(ref);
  // Numbers outside 1 to 9 are named by number alone, without asking the rules, so a refusal can
  // still mention an output that does not exist.
  if (ref.output < 1 || ref.output > 9) return text;
  const std::string& name = rules.output(ref).name;
  if (!name.empty()) text += " (" + name + ")";
  return text;
}

RuleDecision decideCommand(const RelayRules& rules, const BoardAddress& board,
                           const std::vector<int>& states, bool fresh, const Command& command) {
  if (!writes(command)) return RuleDecision{};
  const Actor& actor = command.actor;
  // Comes before every other check, so a read token is refused without needing fresh states and
  // learns nothing about locks or interlocks.
  if (actor.role == Role::read) {
    if (command.kind == Kind::setAll) {
      // The refusal has room for one output, so output 1 and the state asked of it stand for the
      // whole write.
      return refused(Outcome::forbidden,
                     requester(actor) + " may only read: board " + common::addressText(board) +
                         " was not written",
                     1, wantedOf(command, states, 1));
    }
    const OutputRef ref{board, static_cast<int>(command.output)};
    return refused(
        Outcome::forbidden,
        requester(actor) + " may only read: " + outputText(rules, ref) + " was not switched",
        ref.output, wantedOf(command, states, ref.output));
  }
  if (takesOneOutput(command)) {
    const OutputRef ref{board, static_cast<int>(command.output)};
    if (auto refusal = checkOneOutput(rules, ref, states, command)) return *refusal;
  } else if (auto refusal = checkWriteAll(rules, board, states, fresh, command)) {
    return *refusal;
  }
  // Comes last, so a plan is made only for a command that its requester's rights and the locks
  // already let through.
  return checkInterlocks(rules, board, states, fresh, command);
}

}  // namespace mirdane::daemon
