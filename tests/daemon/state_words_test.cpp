// The state words every front end takes: the words themselves, and the HTTP API and the MQTT
// bridge taking and refusing the same values with the same code and message.
#include "state_words.h"

#include <gtest/gtest.h>

#include <future>

#include "api.h"
#include "linked_board_library.h"
#include "mqtt_topics.h"
#include "simulated_machine.h"

namespace mirdane::daemon {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Checks how on and off values are read, first through the word functions alone and then through
// both front ends. The fixture runs one board service on simulated boards: put and ask go through
// the API's handler, while mqtt parses a topic and payload and submits the resulting command to
// the same service. Both sides boil a failure down to a pair of code and message, so a test can
// compare them directly. Where a test calls parseCommand itself, the command is inspected but not
// submitted, so no board changes. The sentence below ends the refusals of a state and is spelled
// out here, so a change of wording fails these tests.
const char* kStateWords = "a state is ON or OFF (any case), true or false, 1 or 0";

// Each word is read twice, with toggle allowed and not allowed. Words match whole: ONN and O rule
// out prefix matching, and 01 and 1.0 rule out reading the text as a number.
TEST(StateWords, TextPayloads) {
  const struct {
    const char* word;
    // Expected result when the second argument is true; nullopt means the word is refused.
    std::optional<StateWord> withToggle;
    std::optional<StateWord> withoutToggle;
  } cases[] = {
      {"ON", StateWord::on, StateWord::on},
      {"on", StateWord::on, StateWord::on},
      {"oN", StateWord::on, StateWord::on},
      {"OFF", StateWord::off, StateWord::off},
      {"Off", StateWord::off, StateWord::off},
      {"true", StateWord::on, StateWord::on},
      {"TRUE", StateWord::on, StateWord::on},
      {"False", StateWord::off, StateWord::off},
      {"1", StateWord::on, StateWord::on},
      {"0", StateWord::off, StateWord::off},
      {"TOGGLE", StateWord::toggle, std::nullopt},
      {"toggle", StateWord::toggle, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"MAYBE", std::nullopt, std::nullopt},
      {"ONN", std::nullopt, std::nullopt},
      {"O", std::nullopt, std::nullopt},
      {"2", std::nullopt, std::nullopt},
      {"01", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"yes", std::nullopt, std::nullopt},
      {" ON", std::nullopt, std::nullopt},  // trimming is the framing's, not the word's
      {"\xc3\xb6N", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stateOfText(c.word, true), c.withToggle) << c.word;
    EXPECT_EQ(stateOfText(c.word, false), c.withoutToggle) << c.word;
  }
}

// JSON values give a plain bool, so TOGGLE is refused here. A number counts by its type as well as
// its value: 1 is taken but 1.0, a floating-point number, is not. 18446744073709551615 is the
// largest unsigned 64-bit value and would turn into -1 if forced into a signed one.
TEST(StateWords, JsonValues) {
  const struct {
    const char* value;
    std::optional<bool> state;
  } cases[] = {
      {"true", true},
      {"false", false},
      {"1", true},
      {"0", false},
      {"-0", false},
      {"\"ON\"", true},
      {"\"off\"", false},
      {"\"True\"", true},
      {"\"FALSE\"", false},
      {"\"1\"", true},
      {"\"0\"", false},
      {"2", std::nullopt},
      {"-1", std::nullopt},
      {"1.0", std::nullopt},
      {"0.5", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"\"TOGGLE\"", std::nullopt},
      {"\"maybe\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"{\"on\": true}", std::nullopt},
  };
  // Parsing from text gives each number the type it would have in a request body: 1 unsigned, -1
  // signed, 1.0 floating-point.
  for (const auto& c : cases) EXPECT_EQ(stateOfJson(json::parse(c.value)), c.state) << c.value;
}

TEST(StateWords, RefusalsNameTheValueAndTheWords) {
  // A number appears bare, a string in its JSON quotes. The third argument, true in the next
  // check, adds the TOGGLE clause.
  EXPECT_EQ(stateRefusal("on", json(2)), std::string("on is 2; ") + kStateWords);
  EXPECT_EQ(
      stateRefusal("the message", json("maybe"), true),
      std::string("the message is \"maybe\"; ") + kStateWords + ", or TOGGLE to switch it over");
  // Bytes that are not UTF-8 are quoted, not thrown on; a long value is cut short.
  const std::string bytes = stateRefusal("the message", json(std::string("\xff\xfe")));
  // dump throws on invalid UTF-8 under the strict handler, which is also its default, so this
  // holds the refusal to being fit for a JSON reply.
  EXPECT_EQ(json(bytes).dump(), json(bytes).dump(-1, ' ', false, json::error_handler_t::strict));
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character; two bad bytes must give two
  // of them.
  EXPECT_NE(bytes.find("is \"\xef\xbf\xbd\xef\xbf\xbd\"; "), std::string::npos) << bytes;
  const std::string longer = stateRefusal("on", json(std::string(5000, 'x')));
  EXPECT_LT(longer.size(), 200u);
  // The dots run straight into the semicolon: the cut takes the closing quote of the value with
  // it.
  EXPECT_NE(longer.find("xxx...; a state is"), std::string::npos) << longer;
  // A multi-byte character is never cut in half.
  std::string umlauts;
  // Each character is two bytes, so a cut made at a plain byte count could leave a lone C3 at the
  // end.
  for (int i = 0; i < 100; ++i) umlauts += "\xc3\xb6";
  const std::string cut = stateRefusal("on", json(umlauts));
  // A lone lead byte would make dump throw.
  EXPECT_NO_THROW(json(cut).dump()) << cut;
}

// The HTTP API on the simulated boards, and the MQTT bridge's parse, side by side.
class FrontEnds : public ::testing::Test {
 protected:
  // The simulated boards must be attached before the service starts to open them, and the API is
  // built on the running service. Waiting for the first opens keeps a test's first request from
  // racing them.
  void SetUp() override {
    mirdane::testing::attachToDemoBoards();
    service_ = std::make_unique<BoardService>(library_, ServiceOptions{50ms, 100ms},
                                              [](Severity, const std::string&) {});
    api_ = std::make_unique<Api>(*service_, token_);
    service_->awaitFirstOpens();
  }
  // Takes things down in the reverse order of SetUp. The explicit resets matter because the
  // fixture's members are otherwise destroyed only after TearDown, when the simulation beneath
  // them has already been reset.
  void TearDown() override {
    api_.reset();
    service_.reset();
    detachProcess();
    sim::reset();
  }

  // The API's answer to a PUT of `body` on `target`.
  Response put(const std::string& target, const std::string& body) {
    return ask(http::verb::put, target, body);
  }

  // Sends one request through the API without a socket. The handler either replies at once in the
  // dispatch or calls back later, and this hides the difference by waiting for the callback in the
  // second case.
  Response ask(http::verb verb, const std::string& target, const std::string& body) {
    Request request(verb, target, 11);
    request.set(http::field::host, "127.0.0.1:8080");
    request.body() = body;
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    request.prepare_payload();
    std::promise<Response> later;
    auto answer = later.get_future();
    Api::Dispatch dispatch =
        api_->handle(request, "test", [&later](Response response) { later.set_value(response); });
    // An immediate reply ends the matter; the future is waited on only when there is none.
    if (dispatch.reply) return *dispatch.reply;
    EXPECT_EQ(answer.wait_for(10s), std::future_status::ready);
    return answer.get();
  }

  // The bridge's answer to `payload` on the command topic `topic` (under the node): the parse's
  // refusal, or the board service's, or ("ok", "").
  std::pair<std::string, std::string> mqtt(const std::string& topic, const std::string& payload) {
    // The prefix must match the root and node given to topics_, or the topic would not belong to
    // this bridge.
    const ParsedCommand parsed = parseCommand(topics_, "mirdane/bench1/" + topic, payload);
    // A parse refusal returns here, before the service is involved.
    if (!parsed.command) return {parsed.code, parsed.reason};
    std::promise<CommandResult> later;
    auto result = later.get_future();
    service_->submit(*parsed.board, *parsed.command,
                     [&later](CommandResult done) { later.set_value(done); });
    EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
    const CommandResult done = result.get();
    if (done.outcome == Outcome::ok) return {"ok", ""};
    // The outcome is turned into its code text so that it compares with the code in an HTTP error
    // body.
    return {outcomeCode(done.outcome), done.message};
  }

  // A reply without an error object yields a pair such as "(answered 200)" and the body, so a
  // request wrongly accepted shows up as a readable mismatch instead of a JSON exception.
  static std::pair<std::string, std::string> errorOf(const Response& response) {
    const json body = json::parse(response.body());
    if (!body.contains("error"))
      return {"(answered " + std::to_string(response.result_int()) + ")", body.dump()};
    return {body.at("error").at("code"), body.at("error").at("message")};
  }

  // Declared before the service that is built from it, so it is also destroyed after it.
  common::BoardLibrary library_ = test_support::linkedSimulatedLibrary();
  AccessToken token_;
  std::unique_ptr<BoardService> service_;
  std::unique_ptr<Api> api_;
  MqttTopics topics_{"mirdane", "bench1", "homeassistant"};
};

TEST_F(FrontEnds, TakeTheSameStates) {
  const char* words[] = {"true", "false", "1", "0", "\"ON\"", "\"off\"", "\"True\"", "\"0\""};
  for (const char* word : words) {
    // Dereferencing is sound because each of these words is among the accepted ones in the
    // JsonValues table.
    const bool on = *stateOfJson(json::parse(word));
    // The word goes in at indexes 0 and 2 among fixed numbers. For "off" the expected states are
    // 0, 0, 0, 1, 0; for "ON" they are 1, 0, 1, 1, 0.
    const std::string states = std::string("{\"states\": [") + word + ", 0, " + word + ", 1, 0]}";
    const std::vector<long long> expected = {on, 0, on, 1, 0};
    const Response board = put("/api/v1/boards/0:1/outputs", states);
    ASSERT_EQ(board.result_int(), 200u) << word << " " << board.body();
    EXPECT_EQ(json::parse(board.body()).at("states").get<std::vector<long long>>(), expected);
    // The same body goes to the bridge's parser, and the states in the command are compared with
    // what the board reported over HTTP.
    const ParsedCommand all = parseCommand(topics_, "mirdane/bench1/0_1/set", states);
    ASSERT_TRUE(all.command) << word << " " << all.reason;
    EXPECT_EQ(all.command->states, expected) << word;

    const Response one = put("/api/v1/boards/0:1/outputs/2", std::string("{\"on\": ") + word + "}");
    ASSERT_EQ(one.result_int(), 200u) << word << " " << one.body();
    // Output 2 in the path is index 1 in the list, since outputs count from 1. The write of the
    // whole board above left it at 0, so a 1 here comes from this request.
    EXPECT_EQ(json::parse(one.body()).at("states").at(1).get<int>(), on ? 1 : 0) << word;
  }
  // The payload " 0\n" is taken although stateOfText refuses surrounding blanks, because the
  // parser trims first. For a toggle, on carries no state and is expected to stay false.
  const struct {
    const char* payload;
    Command::Kind kind;
    bool on;
  } payloads[] = {
      {"ON", Command::Kind::setOne, true},      {"off", Command::Kind::setOne, false},
      {"TRUE", Command::Kind::setOne, true},    {"false", Command::Kind::setOne, false},
      {"1", Command::Kind::setOne, true},       {" 0\n", Command::Kind::setOne, false},
      {"Toggle", Command::Kind::toggle, false},
  };
  for (const auto& p : payloads) {
    const ParsedCommand one = parseCommand(topics_, "mirdane/bench1/0_1/3/set", p.payload);
    ASSERT_TRUE(one.command) << p.payload << " " << one.reason;
    EXPECT_EQ(one.command->kind, p.kind) << p.payload;
    EXPECT_EQ(one.command->output, 3);
    EXPECT_EQ(one.command->on, p.on) << p.payload;
  }
}

TEST_F(FrontEnds, RefuseTheSameValuesWithTheSameMessage) {
  const char* values[] = {"2",         "-1",      "1.0", "null", "\"TOGGLE\"",
                          "\"maybe\"", "\"\"",    "[1]", "{}",   "18446744073709551615",
                          "\"yes\"",   "\"on \"", "0.0"};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    // Only index 3 is bad, so the message must name states[3], counted from 0 unlike the outputs
    // in a path. For the value 2 it starts "states[3] is 2; ".
    const std::string states = std::string("{\"states\": [0, 0, 0, ") + value + ", 0]}";
    const std::string expected =
        std::string("states[3] is ") + json::parse(value).dump() + "; " + kStateWords;
    const auto [code, message] = errorOf(put("/api/v1/boards/0:1/outputs", states));
    EXPECT_EQ(code, "invalid_value");
    EXPECT_EQ(message, expected);
    const ParsedCommand mqtt = parseCommand(topics_, "mirdane/bench1/0_1/set", states);
    EXPECT_FALSE(mqtt.command);
    EXPECT_EQ(mqtt.code, code);
    // Comparing with the HTTP message, itself checked above, ties both front ends to one text.
    EXPECT_EQ(mqtt.reason, message);

    const Response one =
        put("/api/v1/boards/0:1/outputs/2", std::string("{\"on\": ") + value + "}");
    EXPECT_EQ(one.result_int(), 400u);
    EXPECT_EQ(errorOf(one),
              std::make_pair(std::string("invalid_value"),
                             "on is " + json::parse(value).dump() + "; " + kStateWords));
  }
  // A text payload the words do not hold, named the same way.
  const char* payloads[] = {"MAYBE", "2", "yes", "on off", "\"ON\""};
  // A text payload is quoted as a string even when it looks like a number, so 2 is reported as "2"
  // in quotes. TOGGLE is offered here because a single output's set topic takes it.
  for (const char* payload : payloads) {
    const ParsedCommand mqtt = parseCommand(topics_, "mirdane/bench1/0_1/1/set", payload);
    EXPECT_FALSE(mqtt.command) << payload;
    EXPECT_EQ(mqtt.code, "invalid_value");
    EXPECT_EQ(mqtt.reason, "the message is " + json(std::string(payload)).dump() + "; " +
                               kStateWords + ", or TOGGLE to switch it over");
  }
  // Nothing was switched by any of them.
  EXPECT_EQ(service_->board({0, 1}).states, std::vector<int>(5, 0));
}

// Boards, outputs and pulse lengths, as the HTTP path or body and the MQTT topic or payload give
// them: the same code and message, the board named as its front end writes it.
TEST_F(FrontEnds, RefuseTheSameBoardsOutputsAndPulses) {
  const char* boards[] = {"2:1",   "0:6",   "0:0",  "-1:3", "1:99999999999999999999",
                          "relay", "0:1:2", "0:1x", "01",   ":1"};
  for (const std::string board : boards) {
    SCOPED_TRACE(board);
    std::string topicBoard = board;
    // Gives the address its topic form: 0:6 becomes 0_6, while relay stays as it is.
    for (char& c : topicBoard) c = c == ':' ? '_' : c;
    const auto http = errorOf(put("/api/v1/boards/" + board + "/outputs/1", "{\"on\": true}"));
    EXPECT_EQ(http.first, "no_such_board");
    const std::string head = "no board " + board + ": ";
    // Has to stop the test on a mismatch, since the substr below throws if the message is shorter
    // than the head.
    ASSERT_EQ(http.second.substr(0, head.size()), head);
    // Why, with the address quoted as given and its form in the front end's own separator.
    std::string why = http.second.substr(head.size());
    const std::string quoted = "'" + board + "'";
    // rfind from position 0 tests for a prefix. Reasons that do not begin with the quoted address
    // are left alone, and so are those without the form hint below.
    if (why.rfind(quoted, 0) == 0) why.replace(0, quoted.size(), "'" + topicBoard + "'");
    const std::string form = "(SERIES:BOARD, e.g. 0:1)";
    if (why.find(form) != std::string::npos) {
      why.replace(why.find(form), form.size(), "(SERIES_BOARD, e.g. 0_1)");
    }
    // After the rewriting, the separator is the only difference allowed between the two messages.
    EXPECT_EQ(mqtt(topicBoard + "/1/set", "ON"),
              std::make_pair(http.first, "no board " + topicBoard + ": " + why));
  }
  const char* outputs[] = {"x", "6", "0", "-1", "3.0", "99999999999999999999", "1e1"};
  for (const std::string output : outputs) {
    SCOPED_TRACE(output);
    const auto http = errorOf(put("/api/v1/boards/0:1/outputs/" + output, "{\"on\": true}"));
    EXPECT_EQ(http.first, "no_such_output");
    // Compared without rewriting, because the refusal of an output must read the same in both.
    EXPECT_EQ(mqtt("0_1/" + output + "/set", "ON"), http);
    // The length of 100 is a valid one, so the output is what gets refused.
    EXPECT_EQ(errorOf(ask(http::verb::post, "/api/v1/boards/0:1/outputs/" + output + "/pulse",
                          "{\"ms\": 100}")),
              mqtt("0_1/" + output + "/pulse", "100"));
  }
  // A pulse length: over HTTP as {"ms": "TEXT"}, over MQTT as the payload TEXT.
  const char* pulses[] = {"soon",
                          "",
                          "2h",
                          "61min",
                          "0.5",
                          "0.5ms",
                          "-5",
                          "0",
                          "3600001",
                          "1e3",
                          "2 s",
                          "ms",
                          "99999999999999999999"};
  // The limits are probed closely: 3600001 is one millisecond over an hour, and 61min comes to
  // 3660000.
  for (const std::string pulse : pulses) {
    SCOPED_TRACE(pulse);
    const auto http = errorOf(ask(http::verb::post, "/api/v1/boards/0:1/outputs/1/pulse",
                                  "{\"ms\": " + json(pulse).dump() + "}"));
    EXPECT_EQ(http.first, "invalid_value");
    // The empty text is sent as a single space, which the parser's trimming reduces to nothing, so
    // it must be refused just as "" is over HTTP.
    EXPECT_EQ(mqtt("0_1/1/pulse", pulse.empty() ? " " : pulse), http);
  }
  // A whole number reads alike as a JSON number and as text.
  for (const char* ms : {"0", "-5", "3600001"}) {
    // These three numbers also appear as text in the list above, so number, quoted text and MQTT
    // payload are all held to one answer.
    EXPECT_EQ(errorOf(ask(http::verb::post, "/api/v1/boards/0:1/outputs/1/pulse",
                          std::string("{\"ms\": ") + ms + "}")),
              mqtt("0_1/1/pulse", ms))
        << ms;
  }
  // put and mqtt both reach the service when a command parses, so an ON that slipped through would
  // show up here as a 1.
  EXPECT_EQ(service_->board({0, 1}).states, std::vector<int>(5, 0));
}

}  // namespace
}  // namespace mirdane::daemon
