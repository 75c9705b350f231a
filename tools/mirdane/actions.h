// The actions a command line asks for, already checked: every number in range for its board.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/board_address.h"

namespace mirdane::cli {

using common::addressText;
using common::BoardAddress;
using common::outputsOf;
using common::parseBoardAddress;
using common::seriesName;

enum class ActionKind { kList, kGet, kSet, kSetAll, kToggle, kPulse };

struct Action {
  ActionKind kind = ActionKind::kList;
  BoardAddress board;                     // unused by kList
  std::int32_t output = 0;                // kSet, kToggle, kPulse: 1 to the board's output count
  std::uint8_t state = 0;                 // kSet: 0 off, 1 on
  std::vector<std::uint8_t> values;       // kSetAll: one 0/1 per output, output 1 first
  std::chrono::milliseconds duration{0};  // kPulse: how long the output stays on
  std::string text;                       // the action as the user typed it, for messages
};

// A command line that cannot be carried out; what() is the message for the user. A word's own
// value errors (a board address out of range) are InvalidValue and mean the same.
class UsageError : public common::InvalidValue {
 public:
  using common::InvalidValue::InvalidValue;
};

}  // namespace mirdane::cli
