// The state file's text and the keeper that reads and writes it around each request.
#include "platform/sim/state_file.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>

namespace mirdane::sim {

namespace {

using States = std::vector<std::uint8_t>;
using StatesByAddress = std::map<std::string, States>;

constexpr const char* kFirstLine = "mirdane-sim-state 1";
constexpr std::size_t kMostBytes = 64 * 1024;  // ten boards take a few hundred

std::optional<std::uint8_t> hexByte(const std::string& text) {
  if (text.size() != 2) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<unsigned>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
  }
  return static_cast<std::uint8_t>(value);
}

// The boards' states the text holds; nothing when it is not a state file. The first line for a
// board counts: a later one can only be what is left of an older text.
std::optional<StatesByAddress> parsed(const std::string& text) {
  StatesByAddress states;
  if (text.empty()) return states;
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();  // written on Windows by hand
  if (line != kFirstLine) return std::nullopt;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address;
    std::string field;
    States outputs;
    bool readable = static_cast<bool>(fields >> address);
    while (readable && fields >> field) {
      const auto byte = hexByte(field);
      readable = byte.has_value();
      if (readable) outputs.push_back(*byte);
    }
    if (readable && !outputs.empty() && states.count(address) == 0) {
      states.emplace(address, std::move(outputs));
    }
  }
  return states;
}

std::string text(const StatesByAddress& states) {
  std::string all = std::string(kFirstLine) + "\n";
  for (const auto& [address, outputs] : states) {
    all += address;
    for (const std::uint8_t byte : outputs) {
      char hex[4];
      std::snprintf(hex, sizeof hex, " %02x", byte);
      all += hex;
    }
    all += '\n';
  }
  return all;
}

}  // namespace

StateKeeper stateFileKeeper(FilePath path, BoardAddresses boards) {
  return [path = std::move(path), boards = std::move(boards)](
             const std::u16string& boardPath, States& states, const std::function<void()>& answer) {
    const auto board = std::find_if(boards.begin(), boards.end(),
                                    [&](const auto& known) { return known.first == boardPath; });
    if (board == boards.end()) return false;
    std::optional<LockedFile> file = LockedFile::open(path);
    if (!file) return false;
    const std::optional<std::string> before = file->read(kMostBytes);
    if (!before) return false;
    std::optional<StatesByAddress> kept = parsed(*before);
    if (!kept) return false;  // not a state file: left as it is

    // A board the file does not name, or names with another output count, starts off.
    const auto found = kept->find(board->second);
    const bool recorded = found != kept->end() && found->second.size() == states.size();
    states = recorded ? found->second : States(states.size(), 0);
    answer();
    if (recorded && found->second == states) return true;  // nothing changed
    (*kept)[board->second] = states;
    return file->replace(text(*kept));
  };
}

}  // namespace mirdane::sim
