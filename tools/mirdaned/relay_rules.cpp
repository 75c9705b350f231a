/*
 * Puts rule values into words and answers lookups over the fixed table of boards in RelayRules.
 * board() picks a board's slot and output() goes through it; the searches by name walk the boards
 * with board() and give back an address or a reference to an output, not its rules. Nothing here
 * changes a rule.
 */
#include "relay_rules.h"

#include <algorithm>
#include <cctype>

namespace mirdane::daemon {

std::string outputRefText(const OutputRef& ref) {
  return common::addressText(ref.board) + "/" + std::to_string(ref.output);
}

const char* startStateWord(StartState state) {
  switch (state) {
    case StartState::keep:
      return "keep";
    case StartState::off:
      return "off";
    case StartState::on:
      return "on";
    case StartState::restore:
      return "restore";
  }
  // Reached only by a value outside the enum; it reads as "keep", the default.
  return "keep";
}

const char* stopStateWord(StopState state) { return state == StopState::off ? "off" : "keep"; }

const char* interlockModeWord(InterlockMode mode) {
  return mode == InterlockMode::breakBeforeMake ? "break-before-make" : "refuse";
}

const char* roleWord(Role role) { return role == Role::read ? "read" : "operate"; }

bool validName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  // The cast matters: a negative char, such as a UTF-8 byte, is undefined behaviour in isalpha().
  if (std::isalpha(static_cast<unsigned char>(name.front())) == 0) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
  });
}

const BoardRules& RelayRules::board(const BoardAddress& address) const {
  return boards[common::boardIndex(address)];
}

const OutputRules& RelayRules::output(const OutputRef& ref) const {
  // Outputs count from 1 and the array from 0, so output 3 is at [2]. Nothing checks the range: 0
  // would wrap to a huge index.
  return board(ref.board).outputs[static_cast<std::size_t>(ref.output - 1)];
}

std::optional<OutputRef> RelayRules::outputNamed(std::string_view name) const {
  // Unnamed outputs hold "", so an empty name would otherwise match the first of them.
  if (name.empty()) return std::nullopt;
  for (const BoardAddress& address : common::allBoardAddresses()) {
    const BoardRules& rules = board(address);
    for (int output = 1; output <= common::outputsOf(address.series); ++output) {
      if (rules.outputs[static_cast<std::size_t>(output - 1)].name == name) {
        return OutputRef{address, output};
      }
    }
  }
  return std::nullopt;
}

std::optional<BoardAddress> RelayRules::boardNamed(std::string_view name) const {
  if (name.empty()) return std::nullopt;
  for (const BoardAddress& address : common::allBoardAddresses()) {
    if (board(address).name == name) return address;
  }
  return std::nullopt;
}

// The pointers lead into `interlocks` and dangle once that vector is changed or destroyed.
std::vector<const Interlock*> RelayRules::interlocksOf(const OutputRef& ref) const {
  std::vector<const Interlock*> groups;
  for (const Interlock& group : interlocks) {
    if (std::find(group.outputs.begin(), group.outputs.end(), ref) != group.outputs.end()) {
      groups.push_back(&group);
    }
  }
  return groups;
}

bool RelayRules::empty() const {
  if (!interlocks.empty()) return false;
  const OutputRules none;
  for (const BoardRules& rules : boards) {
    if (!rules.name.empty()) return false;
    for (const OutputRules& output : rules.outputs) {
      // A maxOn counts by being present, whatever its length.
      if (!output.name.empty() || output.maxOn || output.start != none.start ||
          output.stop != none.stop || output.locked) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace mirdane::daemon
