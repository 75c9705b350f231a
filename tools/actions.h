// The actions a command line asks for, already checked: every number in range for its board.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirdane::cli {

// A board as the five functions address it: series 0 (five outputs) or 1 (nine), board 1 to 5.
struct BoardAddress {
  std::int32_t series = 0;
  std::int32_t boardNumber = 1;

  friend bool operator==(const BoardAddress& a, const BoardAddress& b) {
    return a.series == b.series && a.boardNumber == b.boardNumber;
  }
};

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

// A command line that cannot be carried out; what() is the message for the user.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace mirdane::cli
