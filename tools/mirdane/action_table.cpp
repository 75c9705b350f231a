/*
 * Keeps the fixed table of actions and derives from it the lookups and texts built on it. A typed
 * word is matched to its entry, and the entry's operands then give the placeholders that make up a
 * usage line. Nothing here changes at run time, so the functions may be called in any order.
 */
#include "action_table.h"

namespace mirdane::cli {

// The operand array has three slots whatever the action needs. Slots left out are zero, which is
// the same value as kBoard, so operandCount alone tells which slots count and must match the list
// beside it.
const ActionSpec kActionTable[6] = {
    {"list", ActionKind::kList, {}, 0, "Show which of the ten boards are present"},
    {"get", ActionKind::kGet, {Operand::kBoard}, 1, "Show the output states of a board"},
    {"set",
     ActionKind::kSet,
     {Operand::kBoard, Operand::kOutput, Operand::kState},
     3,
     "Switch one output on or off"},
    {"set-all",
     ActionKind::kSetAll,
     {Operand::kBoard, Operand::kStates},
     2,
     "Set every output of a board at once"},
    {"toggle",
     ActionKind::kToggle,
     {Operand::kBoard, Operand::kOutput},
     2,
     "Switch one output to the opposite of its state"},
    {"pulse",
     ActionKind::kPulse,
     {Operand::kBoard, Operand::kOutput, Operand::kDuration},
     3,
     "Switch one output on, wait, switch it off"},
};

// The match is exact, so "Set" finds nothing. The pointer leads into the constant table and stays
// valid for the whole run.
const ActionSpec* actionNamed(const std::string& word) {
  for (const ActionSpec& action : kActionTable) {
    if (word == action.name) return &action;
  }
  return nullptr;
}

std::string actionNames() {
  std::string names;
  for (const ActionSpec& action : kActionTable) {
    if (!names.empty()) names += ", ";
    names += action.name;
  }
  return names;
}

const char* operandPlaceholder(Operand operand) {
  switch (operand) {
    case Operand::kBoard:
      return "SERIES:BOARD";
    case Operand::kOutput:
      return "OUTPUT";
    case Operand::kState:
      return "STATE";
    case Operand::kStates:
      return "STATE...";
    case Operand::kDuration:
      return "DURATION";
  }
  // Reached only for a value outside the enum, since each operand returns from its own case.
  return "";
}

const char* operandOptionName(Operand operand) {
  switch (operand) {
    case Operand::kBoard:
      return "board";
    case Operand::kOutput:
      return "output";
    case Operand::kState:
      return "state";
    case Operand::kStates:
      return "states";
    case Operand::kDuration:
      return "duration";
  }
  return "";
}

std::string usageOf(const ActionSpec& action) {
  std::string usage = action.name;
  for (std::size_t i = 0; i < action.operandCount; ++i) {
    usage += ' ';
    usage += operandPlaceholder(action.operands[i]);
  }
  return usage;
}

}  // namespace mirdane::cli
