// The rules a command meets when it runs on a board, decided without touching the board: who may
// write (a read token writes nothing, a limited token only its outputs), locked outputs, a pulse
// within the output's longest on-time, and interlock groups (refused, or the others switched off
// first). The board service asks decideCommand() for each command, once its shape is checked
// (the output exists, the states are as many as the outputs), and carries out the plan; every
// front end gets the same refusals with the same words.
//
// The checks, in the order a refusal is chosen:
//   forbidden    a read token writing; a limited token naming an output outside its list
//   locked       a setOne, toggle or pulse of a locked output
//   invalid      a pulse longer than the output's max_on
//   forbidden    a setAll that would change an output outside the token's list
//   locked       a setAll that would change a locked output (one that leaves it as it is passes)
//   interlocked  a setAll with two outputs of one group on, in either mode; a command turning an
//                output on while another of its group is on, in refuse mode (a setAll too, when
//                the other would go off in the same write: the board switches both at once)
// In break-before-make mode the command's plan lists the outputs to switch off first and the
// dead time to wait before the output goes on.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "board_service.h"
#include "relay_rules.h"

namespace mirdane::daemon {

struct RuleRefusal {
  Outcome outcome = Outcome::ok;
  std::string message;
  int output = 0;  // the output the refusal is about, 1-based, for the audit record
  int wanted = 0;  // the state the command asked of that output
};

// What a command allowed by the rules takes: the outputs switched off first (ascending), read
// back off, then `deadTime` waited, then the command itself.
struct CommandPlan {
  std::vector<int> switchOffFirst;
  std::chrono::milliseconds deadTime{0};
  int switchingOn = 0;  // the output they make way for (a setAll's first such), 0 when none
};

struct RuleDecision {
  enum class Kind { allowed, refused, needsStates };
  // needsStates: the answer depends on the board's current states, which the caller has not
  // read yet; read them and ask again with `fresh` set.
  Kind kind = Kind::allowed;
  RuleRefusal refusal;  // refused
  CommandPlan plan;     // allowed
};

// `states`: one per output, as last known (fresh: read back just now). Decisions that do not
// depend on them are the same either way, so a forbidden or locked command is refused before the
// board is even opened.
RuleDecision decideCommand(const RelayRules& rules, const BoardAddress& board,
                           const std::vector<int>& states, bool fresh, const Command& command);

// "output 0:1/3 (heater)", or "output 0:1/3" when unnamed.
std::string outputText(const RelayRules& rules, const OutputRef& ref);

}  // namespace mirdane::daemon
