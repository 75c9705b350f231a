// What a message on an MQTT command topic asks for, or why it is refused before any board is
// asked: the parse alone, without a broker or a daemon (mqtt_test.py keeps what needs them).
#include "command_model.h"

#include <gtest/gtest.h>

#include "mqtt_topics.h"

namespace mirdane::daemon {
namespace {

// Ends the refusal of a bad element in a states array, where toggling is not offered: "TOGGLE" as
// states[2] is answered with this text, not with the longer one below that a single output's set
// topic gives.
const std::string kStates = "a state is ON or OFF (any case), true or false, 1 or 0";
const std::string kWords = kStates + ", or TOGGLE to switch it over";
// Starts in mid-sentence because each case puts the offending text before it: pulse 'soon' is not
// a duration. It answers text that cannot be read as a duration at all; 2h can be read and gets
// the out-of-range message instead, and 0.5 the one about whole milliseconds.
const std::string kDuration =
    "is not a duration from 1ms to 60min (a number of milliseconds, or a number and a unit: ms, "
    "s, m or min, h, e.g. 500ms, 2s, 1.5s)";
// One text answers three faults: a message that is no JSON, JSON that is an array instead of an
// object, and an object cut off before its closing brackets.
const std::string kNoObject =
    "the message is not a JSON object; send {\"states\": [0, 1, ...]}, one state per output";

// Fixes one set of topics for all the tests, so that a case can give its topic from the board part
// on.
class MqttCommands : public ::testing::Test {
 protected:
  // Gives no rules to the parser, so an output name finds nothing through this helper; the test of
  // named outputs calls parseCommand itself. The topic 0_1/set is parsed as
  // mirdane/bench1/0_1/set.
  ParsedCommand parse(const std::string& topic, const std::string& payload) const {
    return parseCommand(topics_, "mirdane/bench1/" + topic, payload);
  }
  // The first two values must agree with the prefix that parse() writes out; otherwise the cases
  // would be refused as unknown_topic before their own fault was reached.
  MqttTopics topics_{"mirdane", "bench1", "homeassistant"};
};

// Codes and reasons are compared whole, so a change of wording shows up here. The table also pins
// an order: 0_6/set with {} has a wrong board and a message without states, and the board is what
// the refusal names.
TEST_F(MqttCommands, RefusalsNameTheValueAndTheRange) {
  const struct {
    const char* topic;
    // A std::string and not a const char*, because one payload holds a NUL byte and is built with
    // its length of 5; as a C string it would end after two bytes. The refusal shows each byte
    // that is not UTF-8 as a replacement character and the NUL as an escape.
    std::string payload;
    const char* code;
    std::string reason;
  } cases[] = {
      {"0_1/x/set", "ON", "no_such_output", "board 0:1 has no output 'x' (outputs 1 to 5)"},
      {"1_2/3.0/pulse", "100", "no_such_output", "board 1:2 has no output '3.0' (outputs 1 to 9)"},
      {"0_1//set", "ON", "no_such_output", "board 0:1 has no output '' (outputs 1 to 5)"},
      {"0_1/1/set", "MAYBE", "invalid_value", "the message is \"MAYBE\"; " + kWords},
      {"0_1/1/set", "2", "invalid_value", "the message is \"2\"; " + kWords},
      {"0_1/1/set", "yes", "invalid_value", "the message is \"yes\"; " + kWords},
      {"0_1/1/set", std::string("\xff\xfe\0ON", 5), "invalid_value",
       "the message is \"\xEF\xBF\xBD\xEF\xBF\xBD\\u0000ON\"; " + kWords},
      {"0_1/1/pulse", "soon", "invalid_value", "pulse 'soon' " + kDuration},
      {"0_1/1/pulse", "1d", "invalid_value", "pulse '1d' " + kDuration},
      {"0_1/1/pulse", "2h", "invalid_value", "pulse 2h is out of range (1ms to 60min)"},
      {"0_1/1/pulse", "0.5", "invalid_value", "pulse 0.5 is not a whole number of milliseconds"},
      {"0_1/set", "not json", "invalid_value", kNoObject},
      {"0_1/set", "[1, 0, 0, 0, 0]", "invalid_value", kNoObject},
      {"0_1/set", "{\"states\": [1, 0, 0, 0, 0", "invalid_value", kNoObject},
      {"0_1/set", "{\"states\": [2, 0, 0, 0, 0]}", "invalid_value", "states[0] is 2; " + kStates},
      {"0_1/set", "{\"states\": [0, 2, 0, 0, 0]}", "invalid_value", "states[1] is 2; " + kStates},
      {"0_1/set", "{\"states\": [\"maybe\", 0, 0, 0, 0]}", "invalid_value",
       "states[0] is \"maybe\"; " + kStates},
      {"0_1/set", "{\"states\": [0, 0, \"TOGGLE\", 0, 0]}", "invalid_value",
       "states[2] is \"TOGGLE\"; " + kStates},
      {"0_1/set", "{\"states\": \"10101\"}", "invalid_value",
       "states is \"10101\"; it must be an array of 0 and 1, one per output"},
      {"0_1/set", "{\"on\": true}", "invalid_value",
       "states is missing: send {\"states\": [0, 1, ...]}, one state per output"},
      {"0_1/set", std::string(5000, 'x'), "invalid_value",
       "the message has 5000 bytes; at most 4096 are read"},
      {"9_9/1/set", "ON", "no_such_board",
       "no board 9_9: series 9 is out of range (0 = five-output, 1 = nine-output)"},
      {"0_6/set", "{}", "no_such_board", "no board 0_6: board number 6 is out of range (1-5)"},
      {"1_0/1/pulse", "5", "no_such_board", "no board 1_0: board number 0 is out of range (1-5)"},
      {"0:1/1/set", "ON", "no_such_board",
       "no board 0:1: '0:1' is not a board address (SERIES_BOARD, e.g. 0_1)"},
      {"status/1/set", "ON", "no_such_board",
       "no board status: 'status' is not a board address (SERIES_BOARD, e.g. 0_1)"},
      {"0_1/1/toggle", "ON", "unknown_topic", "not a command topic"},
      {"0_1/1/set/more", "ON", "unknown_topic", "not a command topic"},
      {"0_1/pulse", "100", "unknown_topic", "not a command topic"},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters so that the payload of 5000 bytes does not flood the trace of a
    // failure.
    SCOPED_TRACE(std::string(c.topic) + " " + c.payload.substr(0, 40));
    const ParsedCommand parsed = parse(c.topic, c.payload);
    EXPECT_FALSE(parsed.command);
    EXPECT_EQ(parsed.code, c.code);
    EXPECT_EQ(parsed.reason, c.reason);
  }
  // Calls the parser directly because parse() would put the right prefix before the topic, and a
  // topic under another prefix is the point here.
  EXPECT_EQ(parseCommand(topics_, "elsewhere/bench1/0_1/1/set", "ON").code, "unknown_topic");
}

// Accepting a command means reading it, not finding it possible: output 6 of the five-output board
// 0:1 passes, and so does a bare pulse of 3600001, one millisecond over an hour. White space
// around a duration and leading zeros in numbers are tolerated.
TEST_F(MqttCommands, AcceptedCommands) {
  const struct {
    const char* topic;
    const char* payload;
    BoardAddress board;
    Command::Kind kind;
    long long output;
    // The value after conversion: 1.5s gives 1500 and 1min gives 60000. Rows that are not pulses
    // expect 0.
    long long milliseconds;
  } cases[] = {
      {"0_1/2/pulse", "200", {0, 1}, Command::Kind::pulse, 2, 200},
      {"1_5/9/pulse", " 250ms\n", {1, 5}, Command::Kind::pulse, 9, 250},
      {"0_3/1/pulse", "1.5s", {0, 3}, Command::Kind::pulse, 1, 1500},
      {"0_3/1/pulse", "1min", {0, 3}, Command::Kind::pulse, 1, 60'000},
      // The range of a bare number is the board service's, as over HTTP.
      {"0_1/1/pulse", "0", {0, 1}, Command::Kind::pulse, 1, 0},
      {"0_1/1/pulse", "3600001", {0, 1}, Command::Kind::pulse, 1, 3'600'001},
      // So is the output count.
      {"0_1/6/set", "ON", {0, 1}, Command::Kind::setOne, 6, 0},
      {"00_01/07/set", "toggle", {0, 1}, Command::Kind::toggle, 7, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.topic) + " " + c.payload);
    const ParsedCommand parsed = parse(c.topic, c.payload);
    // Must stop the test on failure, since the lines below dereference the command and the board.
    ASSERT_TRUE(parsed.command) << parsed.reason;
    EXPECT_EQ(*parsed.board, c.board);
    EXPECT_EQ(parsed.command->kind, c.kind);
    EXPECT_EQ(parsed.command->output, c.output);
    EXPECT_EQ(parsed.command->milliseconds, c.milliseconds);
  }
  // Kept out of the table because its result is a list of states, one per output of the
  // nine-output board, which the table has no column for.
  const ParsedCommand all = parse("1_1/set", "{\"states\": [1, 0, 1, 0, 1, 0, 1, 0, 1]}");
  ASSERT_TRUE(all.command) << all.reason;
  EXPECT_EQ(all.command->kind, Command::Kind::setAll);
  EXPECT_EQ(all.command->states, (std::vector<long long>{1, 0, 1, 0, 1, 0, 1, 0, 1}));
}

TEST_F(MqttCommands, NamedOutputsAreReachedByTheirNameInTheRulesGiven) {
  RelayRules rules;
  // Index 6 is output 7, since outputs count from 1; that is the number the accepted cases must
  // arrive at, on board 1:2, although their topics give neither.
  rules.boards[common::boardIndex({1, 2})].outputs[6].name = "heater";
  const struct {
    const char* topic;
    const char* payload;
    const char* code;  // "" when accepted
    // May be just the beginning of the reason, as in the MAYBE case, which leaves out the list of
    // accepted words.
    const char* reason;
    Command::Kind kind;
  } cases[] = {
      {"output/heater/set", "ON", "", "", Command::Kind::setOne},
      {"output/heater/set", "toggle", "", "", Command::Kind::toggle},
      {"output/heater/pulse", "250ms", "", "", Command::Kind::pulse},
      {"output/pump/set", "ON", "no_such_output", "no output is named 'pump'", {}},
      {"output/7/set", "ON", "no_such_output", "no output is named '7'", {}},
      {"output/heater/set", "MAYBE", "invalid_value", "the message is \"MAYBE\"; ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.topic) + " " + c.payload);
    const ParsedCommand parsed =
        parseCommand(topics_, std::string("mirdane/bench1/") + c.topic, c.payload, rules);
    EXPECT_EQ(parsed.code, c.code);
    // Compares as many characters as the case gives. An empty expected reason therefore matches
    // whatever the parser left there, and for accepted cases the empty code is what counts.
    EXPECT_EQ(parsed.reason.substr(0, std::string(c.reason).size()), c.reason);
    // A refused case is done here; what follows reads the command, which it does not have to
    // carry.
    if (*c.code != '\0') continue;
    ASSERT_TRUE(parsed.command);
    EXPECT_EQ(*parsed.board, (BoardAddress{1, 2}));
    EXPECT_EQ(parsed.command->output, 7);
    EXPECT_EQ(parsed.command->kind, c.kind);
  }
  // Without rules no output has a name.
  EXPECT_EQ(parse("output/heater/set", "ON").code, "no_such_output");
}

}  // namespace
}  // namespace mirdane::daemon
