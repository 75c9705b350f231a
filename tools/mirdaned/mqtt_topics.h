// The bridge's topics, all under PREFIX/NODE/, and what a message on a command topic asks for.
//
//   status               online (retained) while connected; offline as the last will and on exit
//   S_B/status           online / offline per board, retained
//   S_B/N/state          ON / OFF, retained, on every change
//   S_B/N/set            a state (ON, OFF, true, false, 1, 0; state_words.h) or TOGGLE
//   S_B/N/pulse          milliseconds, or a duration with a unit (500ms, 2s; command_model.h)
//   S_B/set              {"states": [0, 1, ...]}, one state per output
//   output/NAME/state    the same as S_B/N/state, for an output named NAME in the rules in force
//   output/NAME/set      the same as S_B/N/set, for the output named NAME
//   output/NAME/pulse    the same as S_B/N/pulse, for the output named NAME
//   error                a JSON report of each refused or failed command
//
// S_B is a board address with '_' for ':' (0_1), since ':' reads badly in topic filters.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "board_service.h"

namespace mirdane::daemon {

class MqttTopics {
 public:
  MqttTopics(const std::string& prefix, const std::string& nodeId,
             const std::string& discoveryPrefix,
             const std::string& homeAssistantStatus = "homeassistant/status");

  const std::string& nodeId() const { return nodeId_; }
  std::string nodeStatus() const { return base_ + "status"; }
  std::string error() const { return base_ + "error"; }
  std::string boardStatus(const BoardAddress& board) const;
  std::string outputState(const BoardAddress& board, int output) const;
  std::string outputSet(const BoardAddress& board, int output) const;
  std::string outputPulse(const BoardAddress& board, int output) const;
  std::string boardSet(const BoardAddress& board) const;
  // PREFIX/NODE/output/NAME/state and .../set
  std::string namedState(const std::string& name) const;
  std::string namedSet(const std::string& name) const;
  // DISCOVERY_PREFIX/COMPONENT/NODE_S_B_N/config; COMPONENT is switch, or binary_sensor for a
  // locked output (discovery_config.h).
  std::string discoveryConfig(const BoardAddress& board, int output,
                              const char* component = "switch") const;
  // Where Home Assistant announces itself ("online" when it starts): its own setting there,
  // whatever the discovery prefix.
  const std::string& homeAssistantStatus() const { return homeAssistantStatus_; }
  // The command topics' filters.
  std::vector<std::string> commandFilters() const;

 private:
  std::string nodeId_;
  std::string base_;  // "PREFIX/NODE/"
  std::string discoveryPrefix_;
  std::string homeAssistantStatus_;
};

// "0_1".
std::string topicBoard(const BoardAddress& board);

// What a message on a command topic asks for, or why it is refused before any board is asked.
struct ParsedCommand {
  std::optional<BoardAddress> board;  // set when the topic names a board
  std::optional<Command> command;     // set when the message is a command the board can be asked
  std::string code;                   // otherwise: invalid_value, no_such_board, unknown_topic
  std::string reason;
};

// Payloads longer than this are refused unread.
constexpr std::size_t kMaxCommandPayload = 4096;

// `rules` give the outputs' names (output/NAME/...); a name they do not know is no_such_output.
ParsedCommand parseCommand(const MqttTopics& topics, const std::string& topic,
                           const std::string& payload, const RelayRules& rules);
// The same without names: every output/NAME/... topic is no_such_output.
ParsedCommand parseCommand(const MqttTopics& topics, const std::string& topic,
                           const std::string& payload);

}  // namespace mirdane::daemon
