/*
 * Builds the topic names the bridge uses and reads a message on a command topic back into a board
 * command. Both directions share the PREFIX/NODE/ base, so a change to a topic's shape has to be
 * made in the builders, in commandFilters and in parseCommand together. parseCommand finds the
 * board and output first, by address or by a name from the rules, and then reads the payload.
 * Helpers report bad input by throwing CommandRefusal, which parseCommand turns into a
 * ParsedCommand with a code and reason.
 */
#include "mqtt_topics.h"

#include <nlohmann/json.hpp>

#include "api.h"  // printable
#include "command_model.h"

namespace mirdane::daemon {
namespace {

// The level before an output's name. No board's level ("0_1") can read as it.
constexpr const char* kNamedLevel = "output";

}  // namespace

// The base ends in a slash, so a prefix test against mirdane/lab/ does not match topics of a node
// called lab2. The parts are joined as they come, with no check here.
MqttTopics::MqttTopics(const std::string& prefix, const std::string& nodeId,
                       const std::string& discoveryPrefix, const std::string& homeAssistantStatus)
    : nodeId_(nodeId),
      base_(prefix + "/" + nodeId + "/"),
      discoveryPrefix_(discoveryPrefix),
      homeAssistantStatus_(homeAssistantStatus) {}

std::string topicBoard(const BoardAddress& board) {
  return std::to_string(board.series) + "_" + std::to_string(board.boardNumber);
}

std::string MqttTopics::boardStatus(const BoardAddress& board) const {
  return base_ + topicBoard(board) + "/status";
}

std::string MqttTopics::outputState(const BoardAddress& board, int output) const {
  return base_ + topicBoard(board) + "/" + std::to_string(output) + "/state";
}

std::string MqttTopics::outputSet(const BoardAddress& board, int output) const {
  return base_ + topicBoard(board) + "/" + std::to_string(output) + "/set";
}

std::string MqttTopics::outputPulse(const BoardAddress& board, int output) const {
  return base_ + topicBoard(board) + "/" + std::to_string(output) + "/pulse";
}

std::string MqttTopics::boardSet(const BoardAddress& board) const {
  return base_ + topicBoard(board) + "/set";
}

std::string MqttTopics::namedState(const std::string& name) const {
  return base_ + kNamedLevel + "/" + name + "/state";
}

std::string MqttTopics::namedSet(const std::string& name) const {
  return base_ + kNamedLevel + "/" + name + "/set";
}

// Node, board and output share one level: output 3 of board 0_1 on node lab gives
// homeassistant/switch/lab_0_1_3/config with the default prefix.
std::string MqttTopics::discoveryConfig(const BoardAddress& board, int output,
                                        const char* component) const {
  return discoveryPrefix_ + "/" + component + "/" + nodeId_ + "_" + topicBoard(board) + "_" +
         std::to_string(output) + "/config";
}

// A '+' stands for exactly one level, so the second and third filters cover both S_B/N and
// output/NAME. No filter matches a status, state or error topic, so the bridge does not receive
// its own reports through them.
std::vector<std::string> MqttTopics::commandFilters() const {
  return {base_ + "+/set", base_ + "+/+/set", base_ + "+/+/pulse"};
}

namespace {

using nlohmann::json;

// Leaves `command` unset, which is what tells a refusal from an accepted message.
ParsedCommand refused(std::optional<BoardAddress> board, const char* code, std::string reason) {
  ParsedCommand parsed;
  parsed.board = board;
  parsed.code = code;
  parsed.reason = std::move(reason);
  return parsed;
}

ParsedCommand accepted(const BoardAddress& board, Command command) {
  ParsedCommand parsed;
  parsed.board = board;
  parsed.command = std::move(command);
  return parsed;
}

// Returns at least one part, even for empty text, so the caller may use back() unchecked. Empty
// levels are kept as empty strings.
std::vector<std::string> levels(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    // After the last slash the count is computed from npos and is far too large; substr cuts it at
    // the end of the text.
    parts.push_back(text.substr(start, slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

std::string trimmed(const std::string& text) {
  const char* space = " \t\r\n";
  const std::size_t first = text.find_first_not_of(space);
  // Text of blanks alone must return here, as the substr below would throw with npos as its start.
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

Command setAllOfText(const std::string& payload) {
  // The false turns off the parser's exceptions: malformed JSON comes back as a discarded value
  // and gets the same refusal as JSON that is no object.
  const json body = json::parse(payload, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    throw CommandRefusal{"invalid_value",
                         "the message is not a JSON object; send {\"states\": [0, 1, ...]}, one "
                         "state per output"};
  }
  return setAllOf(body);
}

}  // namespace

ParsedCommand parseCommand(const MqttTopics& topics, const std::string& topic,
                           const std::string& payload) {
  static const RelayRules none;
  return parseCommand(topics, topic, payload, none);
}

ParsedCommand parseCommand(const MqttTopics& topics, const std::string& topic,
                           const std::string& payload, const RelayRules& rules) {
  // Cuts the 6 characters of "status" off the node's status topic to get PREFIX/NODE/; the number
  // must follow if that last level is ever renamed.
  const std::string base = topics.nodeStatus().substr(0, topics.nodeStatus().size() - 6);
  if (topic.rfind(base, 0) != 0)
    return refused(std::nullopt, "unknown_topic", "not a command topic");
  const std::vector<std::string> parts = levels(topic.substr(base.size()));
  const std::string last = parts.back();
  // A pulse needs an output, so the two-level form takes only set. With base mirdane/lab/, the
  // topic mirdane/lab/0_1/3/pulse splits into 0_1, 3 and pulse.
  if ((parts.size() != 2 || last != "set") &&
      (parts.size() != 3 || (last != "set" && last != "pulse"))) {
    return refused(std::nullopt, "unknown_topic", "not a command topic");
  }
  // Declared outside the try so that the catch can still name the board when the output or the
  // payload is what was refused; it stays empty if the board itself was.
  std::optional<BoardAddress> board;
  try {
    long long output = 0;
    if (parts.size() == 3 && parts[0] == kNamedLevel) {
      // The same words as HTTP's /outputs/{name} for a name the rules do not know.
      const std::optional<OutputRef> named = rules.outputNamed(parts[1]);
      if (!named) {
        return refused(std::nullopt, "no_such_output",
                       "no output is named '" + printable(parts[1]) + "'");
      }
      board = named->board;
      output = named->output;
    } else {
      board = boardNamed(parts[0], '_');
      if (parts.size() == 3) output = outputNamed(*board, parts[1]);
    }
    // Comes after the board is known, so the refusal can name it, and before any parsing. 4096
    // bytes still pass, 4097 do not.
    if (payload.size() > kMaxCommandPayload) {
      return refused(board, "invalid_value",
                     "the message has " + std::to_string(payload.size()) + " bytes; at most " +
                         std::to_string(kMaxCommandPayload) + " are read");
    }
    if (parts.size() == 2) return accepted(*board, setAllOfText(payload));
    const std::string value = trimmed(payload);
    if (last == "pulse") return accepted(*board, pulseOfText(output, value));
    return accepted(*board, setOneOfText(output, value));
  } catch (const CommandRefusal& refusal) {
    // refused() copies the code into a string, so the pointer need not outlive the caught
    // exception.
    return refused(board, refusal.code.c_str(), refusal.message);
  }
}

}  // namespace mirdane::daemon
