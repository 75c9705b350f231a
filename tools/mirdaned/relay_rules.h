// The rules the daemon applies to the outputs it serves, as the configuration file gives them:
// names for boards and outputs, a state at start and at stop, a longest on-time, locked outputs
// and interlock groups, and the tokens with their roles. Plain data with lookups: the board service
// enforces the rules (board_service.h), the configuration file fills them (config_file.h).
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/board_address.h"

namespace mirdane::daemon {

using common::BoardAddress;

// One output of one board: "0:1/3" in the configuration file and in audit records.
struct OutputRef {
  BoardAddress board;
  int output = 1;

  friend bool operator==(const OutputRef& a, const OutputRef& b) {
    return a.board == b.board && a.output == b.output;
  }
};

// "0:1/3".
std::string outputRefText(const OutputRef& ref);

// What an output is set to when the daemon starts and when its board comes back after being
// absent: left as found, off, on, or the state the daemon last set (restore).
enum class StartState { keep, off, on, restore };
// What an output is set to when the daemon stops (SIGTERM, SIGINT), after pulses end.
enum class StopState { keep, off };

// "keep", "off", "on", "restore"; "keep", "off".
const char* startStateWord(StartState state);
const char* stopStateWord(StopState state);

struct OutputRules {
  std::string name;                                // "" when unnamed
  std::optional<std::chrono::milliseconds> maxOn;  // switched off after being on this long
  StartState start = StartState::keep;
  StopState stop = StopState::keep;
  bool locked = false;  // readable, refused to every writer; the rules still switch it
};

struct BoardRules {
  std::string name;                    // "" when unnamed
  std::array<OutputRules, 9> outputs;  // [output - 1]; a five-output board uses the first five
};

enum class InterlockMode { refuse, breakBeforeMake };
// "refuse", "break-before-make".
const char* interlockModeWord(InterlockMode mode);

// Outputs of one board of which at most one is on at any time.
struct Interlock {
  std::vector<OutputRef> outputs;  // two or more, all of one board, each once
  InterlockMode mode = InterlockMode::refuse;
  std::chrono::milliseconds deadTime{0};  // break-before-make: off, then this long, then on
};

enum class Role { read, operate };
// "read", "operate".
const char* roleWord(Role role);

// A bearer token clients may present, read from `file` as the token file is.
struct TokenRule {
  std::string name;  // what the log and the audit trail say instead of the token
  std::string file;
  Role role = Role::operate;
  std::vector<OutputRef> outputs;  // an operate token limited to these; empty: every output
};

// A name is a letter, then letters, digits, '-' and '_', 64 characters at most.
bool validName(std::string_view name);

struct RelayRules {
  std::array<BoardRules, 10> boards;  // [common::boardIndex(address)]
  std::vector<Interlock> interlocks;

  const BoardRules& board(const BoardAddress& address) const;
  // The output's rules; `output` 1 to 9.
  const OutputRules& output(const OutputRef& ref) const;
  // The output named `name`, if any output has that name.
  std::optional<OutputRef> outputNamed(std::string_view name) const;
  // The board named `name`, if any board has that name.
  std::optional<BoardAddress> boardNamed(std::string_view name) const;
  // The interlock groups `ref` belongs to (an output may be in several).
  std::vector<const Interlock*> interlocksOf(const OutputRef& ref) const;
  // True when no rule is set: the daemon serves raw outputs as it did without a file.
  bool empty() const;
};

}  // namespace mirdane::daemon
