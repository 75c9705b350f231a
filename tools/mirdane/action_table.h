// The actions the program knows, with their operands: the one description that the help, the
// parser and the bash completion are all made from.
#pragma once

#include <cstddef>
#include <string>

#include "actions.h"

namespace mirdane::cli {

// What one word after an action's name stands for.
enum class Operand {
  kBoard,     // SERIES:BOARD
  kOutput,    // 1 to the board's output count
  kState,     // on, off, 1, 0
  kStates,    // one state per output of the board (all remaining words)
  kDuration,  // a number and a unit: 500ms, 2s, 1min
};

struct ActionSpec {
  const char* name;
  ActionKind kind;
  Operand operands[3];
  std::size_t operandCount;
  const char* description;
};

// Every action, in the order --help shows them.
extern const ActionSpec kActionTable[6];

// The action called `word`, or nullptr.
const ActionSpec* actionNamed(const std::string& word);

// "list, get, set, set-all, toggle, pulse".
std::string actionNames();

// How the operand is written in a usage line, e.g. "SERIES:BOARD" or "STATE...".
const char* operandPlaceholder(Operand operand);

// The option name CLI11 knows the operand by, as messages show it: "board", "output", ...
const char* operandOptionName(Operand operand);

// "set SERIES:BOARD OUTPUT STATE".
std::string usageOf(const ActionSpec& action);

}  // namespace mirdane::cli
