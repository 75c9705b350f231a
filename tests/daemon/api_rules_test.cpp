// The API with rules in force, on the simulated boards linked in: tokens known by name and role,
// outputs reached by their names, the audit trail's route; called as the server calls it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "access_token.h"
#include "api.h"
#include "audit_log.h"
#include "linked_board_library.h"
#include "simulated_machine.h"
#include "test_folder.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace mirdane::daemon {
namespace {

using nlohmann::json;

// A folder of the test's own for token files.
class TokenFolder : public TestFolder {
 protected:
  // Writes the secret to a file named after the token and returns a rule that refers to that file.
  // The newline after the secret is not part of it: the tests present the token without one.
  TokenRule token(const std::string& name, const std::string& secret, Role role,
                  std::vector<OutputRef> outputs = {}) {
    return TokenRule{name, write(name + ".token", secret + "\n"), role, std::move(outputs)};
  }
};

using AccessTokens = TokenFolder;

TEST_F(AccessTokens, EachTokenIsKnownByItsNameRoleAndOutputs) {
  // Output 1 of board 0:1, the inner pair being the board's address and the last number the
  // output. Messages and the trail write it as 0:1/1.
  const OutputRef heater{{0, 1}, 1};
  const AccessToken tokens(
      std::vector<TokenRule>{token("dashboard", "look-only", Role::read),
                             token("bench", "switch-some", Role::operate, {heater})});
  EXPECT_TRUE(tokens.required());
  struct Case {
    std::string presented;
    const char* name;  // nullptr: no holder
    Role role;
    std::size_t allowed;  // 0: every output
  };
  // The refused ones are near misses: one character short, one too many, nothing at all. The empty
  // text matters, since a comparison over the length of what was presented would accept it.
  const std::vector<Case> cases = {
      {"look-only", "dashboard", Role::read, 0},
      {"switch-some", "bench", Role::operate, 1},
      {"look-onl", nullptr, Role::read, 0},
      {"look-only2", nullptr, Role::read, 0},
      {"", nullptr, Role::read, 0},
      {"dashboard", nullptr, Role::read, 0},  // a name is not a token
  };
  for (const Case& c : cases) {
    const auto holder = tokens.holderOf(c.presented);
    // accepts() and holderOf() have to agree whenever tokens are required; only without tokens do
    // they differ, as the next test shows.
    EXPECT_EQ(tokens.accepts(c.presented), c.name != nullptr) << c.presented;
    ASSERT_EQ(holder != nullptr, c.name != nullptr) << c.presented;
    if (holder == nullptr) continue;
    EXPECT_EQ(holder->name, c.name);
    EXPECT_EQ(holder->role, c.role);
    // A null allowed list means that the token may switch every output. It is counted as 0 here so
    // that one number covers both cases.
    EXPECT_EQ(holder->allowed ? holder->allowed->size() : 0, c.allowed);
  }
  EXPECT_EQ(tokens.holderOf("switch-some")->allowed->front(), heater);
}

// Made from a path instead of a list of rules, the object holds a single token, which may switch
// every output.
TEST_F(AccessTokens, ATokenFileIsOneOperateTokenNamedDefault) {
  const AccessToken one(write("token", "secret\n"));
  const auto holder = one.holderOf("secret");
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ((std::pair(holder->name, holder->role)),
            (std::pair(std::string("default"), Role::operate)));
  EXPECT_EQ(holder->allowed, nullptr);
  // The options' token file beside the file's tokens, once.
  const TokenRule dashboard = token("dashboard", "look-only", Role::read);
  // An empty path adds no rule, so the list stays at one.
  EXPECT_EQ(AccessToken::rulesWith({dashboard}, "").size(), 1u);
  // The file's token is added after the configured ones, which is why it is looked for at index 1.
  const auto both = AccessToken::rulesWith({dashboard}, (folder_ / "token").string());
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ((std::pair(both[1].name, both[1].role)),
            (std::pair(std::string("default"), Role::operate)));
  // This path is already the dashboard's file. It is not added again, or the same secret would
  // have two holders with different roles.
  EXPECT_EQ(AccessToken::rulesWith({dashboard}, dashboard.file).size(), 1u);
  // No token: every request is let in, none has a holder.
  const AccessToken none(std::vector<TokenRule>{});
  EXPECT_FALSE(none.required());
  EXPECT_TRUE(none.accepts("anything"));
  // Being accepted does not imply having a holder, so code that looks up who sent a request must
  // be ready for null here.
  EXPECT_EQ(none.holderOf("anything"), nullptr);
}

// A reload reads every file before any token changes. One unreadable or empty file throws and
// leaves the old set whole, so a slip in one file does not lock out the holders of the others.
TEST_F(AccessTokens, AReloadWithOneBadFileKeepsEveryTokenInUse) {
  AccessToken tokens(std::vector<TokenRule>{token("dashboard", "look-only", Role::read),
                                            token("bench", "switch", Role::operate)});
  // An empty file is an error, not a token with an empty secret.
  write("bench.token", "");
  EXPECT_THROW(tokens.reload(), std::runtime_error);
  EXPECT_NE(tokens.holderOf("look-only"), nullptr);
  EXPECT_NE(tokens.holderOf("switch"), nullptr);
  // Both files now hold new secrets, so the reload that follows must bring in both and drop both
  // old ones.
  write("bench.token", "switch-anew\n");
  write("dashboard.token", "look-anew\n");
  tokens.reload();
  EXPECT_EQ(tokens.holderOf("switch"), nullptr);
  EXPECT_EQ(tokens.holderOf("look-only"), nullptr);
  EXPECT_EQ(tokens.holderOf("switch-anew")->name, "bench");
  EXPECT_EQ(tokens.holderOf("look-anew")->name, "dashboard");
  // A new set from the configuration, put in use whole or not at all.
  EXPECT_THROW(tokens.replace({TokenRule{"other", (folder_ / "missing").string(), Role::read, {}}}),
               std::runtime_error);
  EXPECT_NE(tokens.holderOf("switch-anew"), nullptr);
  // The new list takes the place of the old one and is not merged with it: bench's secret stops
  // working and its name is gone.
  tokens.replace({token("other", "another", Role::read)});
  EXPECT_EQ(tokens.holderOf("switch-anew"), nullptr);
  EXPECT_EQ(tokens.names(), std::vector<std::string>{"other"});
}

// The API on the demo boards with board 0:1's outputs 1 and 3 named and 4 locked, 2 and 5 in an
// interlock group that refuses, board 1:1's 1 and 2 in one that switches the other off first;
// tokens in use and an audit log in memory.
class ApiRules : public TokenFolder {
 protected:
  // The base's SetUp comes first because token() below writes files into its folder. The rules are
  // filled in before the service is made, since they are handed to its constructor.
  void SetUp() override {
    TokenFolder::SetUp();
    mirdane::testing::attachToDemoBoards();
    auto rules = std::make_shared<RelayRules>();
    rules->boards[0].name = "bench";
    // The array counts from 0 and the outputs from 1, so outputs[0] is output 1, outputs[2] output
    // 3 and outputs[3] output 4. The OutputRefs below use the numbers from 1.
    rules->boards[0].outputs[0].name = "heater";
    rules->boards[0].outputs[2].name = "lamp";
    rules->boards[0].outputs[3].locked = true;
    rules->interlocks.push_back(
        Interlock{{OutputRef{{0, 1}, 2}, OutputRef{{0, 1}, 5}}, InterlockMode::refuse, {}});
    rules->interlocks.push_back(Interlock{
        {OutputRef{{1, 1}, 1}, OutputRef{{1, 1}, 2}}, InterlockMode::breakBeforeMake, {}});
    ServiceRules serviceRules;
    serviceRules.rules = rules;
    // The service gets a pointer to the log, not a copy, so audit_ must outlive it. The same log
    // goes to the API below, which answers the audit route from it.
    serviceRules.audit = &audit_;
    service_ = std::make_unique<BoardService>(
        library_, ServiceOptions{std::chrono::hours(1), std::chrono::hours(1)},
        [](Severity, const std::string&) {}, serviceRules);
    service_->awaitFirstOpens();
    // Three kinds of token: "switch" may switch every output the rules allow, "look-only" may only
    // read, and "heat" may switch output 0:1/1 and nothing else.
    token_ = std::make_unique<AccessToken>(std::vector<TokenRule>{
        token("operator", "switch", Role::operate), token("dashboard", "look-only", Role::read),
        token("heating", "heat", Role::operate, {OutputRef{{0, 1}, 1}})});
    api_ = std::make_unique<Api>(*service_, *token_);
    api_->setAuditLog(&audit_);
  }
  // Users go before what they use, as in SetUp reversed; the folder with the token files goes
  // last.
  void TearDown() override {
    api_.reset();
    service_.reset();
    detachProcess();
    sim::reset();
    TokenFolder::TearDown();
  }

  // The body stays null when the response has none.
  struct Answer {
    unsigned status = 0;
    json body;
  };

  // The answer, given at once or by the board's worker.
  Answer ask(http::verb method, const std::string& target, const std::string& body = "",
             const std::string& bearer = "switch") {
    Request request(method, target, 11);
    request.set(http::field::host, "127.0.0.1");
    // An empty bearer sends no Authorization header at all, which is how a test asks as a client
    // without a token.
    if (!bearer.empty()) request.set(http::field::authorization, "Bearer " + bearer);
    request.body() = body;
    request.prepare_payload();
    // The promise is shared so that the callback can be copied and still owns it when a board's
    // worker calls it after handle() has returned.
    auto later = std::make_shared<std::promise<Response>>();
    Api::Dispatch dispatch = api_->handle(request, "127.0.0.1", [later](Response response) {
      later->set_value(std::move(response));
    });
    EXPECT_FALSE(dispatch.events) << target;
    // Exactly one of the two ways gives the response: a refusal or a stored answer comes in the
    // reply, a board command through the callback. In the second case this waits until the worker
    // has answered.
    Response response = dispatch.reply ? *dispatch.reply : later->get_future().get();
    Answer answer{response.result_int(), json()};
    if (!response.body().empty()) answer.body = json::parse(response.body());
    return answer;
  }

  // Reads the board through the service and not through the API, so a test can check what a
  // request did without relying on that request's own answer.
  std::vector<int> states() { return service_->call({0, 1}, Command::read()).board.states; }

  common::BoardLibrary library_ = test_support::linkedSimulatedLibrary();
  // Declared before the service and the API, which hold pointers to it and are destroyed first.
  AuditLog audit_{[](Severity, const std::string&) {}};
  std::unique_ptr<BoardService> service_;
  std::unique_ptr<AccessToken> token_;
  std::unique_ptr<Api> api_;
};

TEST_F(ApiRules, ANameReachesItsOutputAsItsAddressDoes) {
  struct Case {
    http::verb method;
    std::string target;
    std::string body;
    std::vector<int> states;  // board 0:1's afterwards
  };
  // The cases build on each other, so their order counts. The lamp goes on, the heater is toggled
  // on, the lamp goes off by the text "off", a pulse puts it on again, and the heater is toggled
  // off. The pulse lasts 3,600,000 ms, one hour, so the lamp is still on when it is read at the
  // end.
  const std::vector<Case> cases = {
      {http::verb::put, "/api/v1/outputs/lamp", R"({"on": true})", {0, 0, 1, 0, 0}},
      {http::verb::post, "/api/v1/outputs/heater/toggle", "", {1, 0, 1, 0, 0}},
      {http::verb::put, "/api/v1/outputs/lamp", R"({"on": "off"})", {1, 0, 0, 0, 0}},
      {http::verb::post, "/api/v1/outputs/lamp/pulse", R"({"ms": 3600000})", {1, 0, 1, 0, 0}},
      {http::verb::post, "/api/v1/outputs/heater/toggle", "", {0, 0, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    const Answer answer = ask(c.method, c.target, c.body);
    ASSERT_EQ(answer.status, 200u) << c.target << " " << answer.body;
    EXPECT_EQ(answer.body["address"], "0:1");
    EXPECT_EQ(answer.body["states"], json(c.states)) << c.target;
    // Nothing was switched off by an interlock, and that shows as an empty list rather than as a
    // missing key.
    EXPECT_EQ(answer.body["switched_off"], json::array()) << c.target;
    // One entry for each of the board's five outputs, null for those without a name, so positions
    // match those in states.
    EXPECT_EQ(answer.body["output_names"], json({"heater", nullptr, "lamp", nullptr, nullptr}));
    EXPECT_EQ(states(), c.states) << c.target;
  }
  // The same bodies as by address: a bad one is refused alike.
  const Answer bad = ask(http::verb::put, "/api/v1/outputs/lamp", R"({"on": 2})");
  const Answer byAddress = ask(http::verb::put, "/api/v1/boards/0:1/outputs/3", R"({"on": 2})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, byAddress.body);
  // One output, read now.
  const Answer lamp = ask(http::verb::get, "/api/v1/outputs/lamp");
  ASSERT_EQ(lamp.status, 200u) << lamp.body;
  // The whole object is compared, so a key added or dropped fails the test too. The lamp is still
  // in its hour-long pulse, hence pulsing true and state 1.
  EXPECT_EQ(lamp.body, json({{"name", "lamp"},
                             {"output", "0:1/3"},
                             {"address", "0:1"},
                             {"number", 3},
                             {"state", 1},
                             {"status", "ok"},
                             {"pulsing", true},
                             {"off_at", nullptr},
                             {"locked", false}}));
  EXPECT_EQ(ask(http::verb::get, "/api/v1/outputs/heater").body["state"], 0);
}

TEST_F(ApiRules, AReadTokenReadsEverythingAndSwitchesNothing) {
  struct Case {
    http::verb method;
    std::string target;
    std::string body;
    std::string message;
  };
  // Every message starts with the token's name, which the client may see, and never shows its
  // secret.
  const std::string notSwitched = "the token 'dashboard' may only read: ";
  // Each way of switching is tried by address and by name where there is one. The message is the
  // same for both: it gives the address and adds the name in brackets if the output has one, as
  // 0:1/3 (lamp) but plain 0:1/2. Writing a whole board names only the board.
  const std::vector<Case> cases = {
      {http::verb::put, "/api/v1/boards/0:1/outputs/1", R"({"on": true})",
       notSwitched + "output 0:1/1 (heater) was not switched"},
      {http::verb::put, "/api/v1/outputs/heater", R"({"on": true})",
       notSwitched + "output 0:1/1 (heater) was not switched"},
      {http::verb::post, "/api/v1/boards/0:1/outputs/2/toggle", "",
       notSwitched + "output 0:1/2 was not switched"},
      {http::verb::post, "/api/v1/outputs/lamp/toggle", "",
       notSwitched + "output 0:1/3 (lamp) was not switched"},
      {http::verb::post, "/api/v1/boards/0:1/outputs/3/pulse", R"({"ms": 500})",
       notSwitched + "output 0:1/3 (lamp) was not switched"},
      {http::verb::post, "/api/v1/outputs/lamp/pulse", R"({"ms": 500})",
       notSwitched + "output 0:1/3 (lamp) was not switched"},
      {http::verb::put, "/api/v1/boards/0:1/outputs", R"({"states": [1, 1, 1, 0, 1]})",
       notSwitched + "board 0:1 was not written"},
  };
  for (const Case& c : cases) {
    const Answer answer = ask(c.method, c.target, c.body, "look-only");
    EXPECT_EQ(answer.status, 403u) << c.target;
    EXPECT_EQ(answer.body["error"]["code"], "forbidden") << c.target;
    EXPECT_EQ(answer.body["error"]["message"], c.message) << c.target;
  }
  // The refusals must have come before any write: no output is on.
  EXPECT_EQ(states(), (std::vector<int>{0, 0, 0, 0, 0}));
  for (const char* target : {"/api/v1/boards", "/api/v1/boards/0:1", "/api/v1/outputs/heater",
                             "/metrics", "/api/v1/audit"}) {
    Request request(http::verb::get, target, 11);
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::authorization, "Bearer look-only");
    // ask() cannot be used in this loop because it parses the body as JSON, and /metrics answers
    // in plain text.
    auto later = std::make_shared<std::promise<Response>>();
    Api::Dispatch dispatch = api_->handle(request, "127.0.0.1", [later](Response response) {
      later->set_value(std::move(response));
    });
    const Response response = dispatch.reply ? *dispatch.reply : later->get_future().get();
    EXPECT_EQ(response.result_int(), 200u) << target;
  }
  Request events(http::verb::get, "/api/v1/events", 11);
  events.set(http::field::host, "127.0.0.1");
  events.set(http::field::authorization, "Bearer look-only");
  // The event stream is no ordinary response: handle() says so in dispatch.events, and the
  // callback given here has nothing to do.
  EXPECT_TRUE(api_->handle(events, "127.0.0.1", [](Response) {}).events);
  // Each refusal is in the audit trail, naming the token and the client, never the token sent.
  const auto records = audit_.newest(std::nullopt, 100);
  // One record for each refused command and none for the reads made in between, so seven in all.
  ASSERT_EQ(records.size(), cases.size());
  for (const AuditRecord& record : records) {
    // The by field is the token's name, a space and the client's address.
    EXPECT_EQ((std::pair(record.cause, record.by)),
              (std::pair(std::string("api"), std::string("dashboard 127.0.0.1"))));
    EXPECT_EQ(record.refused, "forbidden");
  }
}

TEST_F(ApiRules, TheRulesRefusalsShowWithTheirStatusCodeAndMessage) {
  // Output 2 has to be on first: the interlock between 2 and 5 refuses 5 only while the other is
  // on.
  ASSERT_EQ(ask(http::verb::put, "/api/v1/boards/0:1/outputs/2", R"({"on": true})").status, 200u);
  struct Case {
    http::verb method;
    std::string target;
    std::string body;
    std::string bearer;
    unsigned status;
    std::string code;
    std::string message;
  };
  // A lock and a token's limits give 403, since repeating the request cannot help. The interlock
  // gives 409, because it depends on the present state and the message says what to switch off.
  // The last case uses the name, yet the refusal gives the address as well as what the token may
  // switch.
  const std::vector<Case> cases = {
      {http::verb::put, "/api/v1/boards/0:1/outputs/4", R"({"on": true})", "switch", 403, "locked",
       "output 0:1/4 is locked"},
      {http::verb::post, "/api/v1/boards/0:1/outputs/4/toggle", "", "switch", 403, "locked",
       "output 0:1/4 is locked"},
      {http::verb::put, "/api/v1/boards/0:1/outputs/5", R"({"on": true})", "switch", 409,
       "interlocked",
       "output 0:1/5 was not switched on: output 0:1/2 of its interlock group is on; switch that "
       "off first"},
      {http::verb::put, "/api/v1/outputs/lamp", R"({"on": true})", "heat", 403, "forbidden",
       "the token 'heating' may not switch output 0:1/3 (lamp) (it may switch 0:1/1)"},
  };
  for (const Case& c : cases) {
    const Answer answer = ask(c.method, c.target, c.body, c.bearer);
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_EQ(answer.body["error"]["code"], c.code) << c.target;
    EXPECT_EQ(answer.body["error"]["message"], c.message) << c.target;
  }
  // Only output 2, switched on at the start, is on.
  EXPECT_EQ(states(), (std::vector<int>{0, 1, 0, 0, 0}));
  // What the limited token is given, it switches.
  const Answer heater = ask(http::verb::put, "/api/v1/outputs/heater", R"({"on": true})", "heat");
  // Output 1 joins output 2, which may stay on because the two share no interlock group.
  EXPECT_EQ((std::pair(heater.status, heater.body["states"])),
            (std::pair(200u, json({1, 1, 0, 0, 0}))));
  const auto last = audit_.newest(std::nullopt, 1);
  ASSERT_EQ(last.size(), 1u);
  // An empty refused field marks a command that was carried out. The record names the limited
  // token, not the one that made the first write.
  EXPECT_EQ((std::tuple(outputRefText(last[0].output), last[0].by, last[0].refused)),
            (std::tuple(std::string("0:1/1"), std::string("heating 127.0.0.1"), std::string())));
}

// Outputs 1 and 2 of board 1:1 exclude each other, and switching one on switches the other off
// instead of refusing.
TEST_F(ApiRules, ACommandsAnswerNamesWhatAnInterlockSwitchedOff) {
  const Answer first = ask(http::verb::put, "/api/v1/boards/1:1/outputs/1", R"({"on": true})");
  EXPECT_EQ(first.body["switched_off"], json::array());
  // Toggling 2 on takes 1 off, so the states go from 1, 0 to 0, 1. The list gives output numbers,
  // which count from 1, not positions in states.
  const Answer second = ask(http::verb::post, "/api/v1/boards/1:1/outputs/2/toggle");
  ASSERT_EQ(second.status, 200u) << second.body;
  EXPECT_EQ(second.body["states"], json({0, 1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(second.body["switched_off"], json({1}));
  // A read is a board, not a command's answer.
  EXPECT_FALSE(ask(http::verb::get, "/api/v1/boards/1:1").body.contains("switched_off"));
}

TEST_F(ApiRules, WithoutTokensTheTrailNamesTheClientAlone) {
  // A default AccessToken holds no token, so the request below needs no Authorization header.
  const AccessToken none;
  // No audit log is set on this API. The record checked below therefore comes from the service,
  // which was given the log with its rules.
  Api open(*service_, none);
  Request request(http::verb::put, "/api/v1/outputs/heater", 11);
  request.set(http::field::host, "127.0.0.1");
  request.body() = R"({"on": true})";
  request.prepare_payload();
  // Captured by reference, which works because the test waits for the answer before the promise
  // goes out of scope.
  std::promise<Response> answered;
  open.handle(request, "::1",
              [&answered](Response response) { answered.set_value(std::move(response)); });
  EXPECT_EQ(answered.get_future().get().result_int(), 200u);
  const auto last = audit_.newest(std::nullopt, 1);
  ASSERT_EQ(last.size(), 1u);
  // With no token name there is no leading space either: the field is the address alone.
  EXPECT_EQ((std::pair(last[0].cause, last[0].by)),
            (std::pair(std::string("api"), std::string("::1"))));
}

TEST_F(ApiRules, ANameNoOutputHasIsRefusedNamingIt) {
  const std::vector<std::pair<http::verb, std::string>> cases = {
      {http::verb::get, "/api/v1/outputs/heatr"},
      {http::verb::put, "/api/v1/outputs/heatr"},
      {http::verb::post, "/api/v1/outputs/heatr/toggle"},
      {http::verb::post, "/api/v1/outputs/heatr/pulse"},
      {http::verb::get, "/api/v1/outputs/bench"},  // a board's name is not an output's
  };
  for (const auto& [method, target] : cases) {
    // The body has both "on" and "ms" so that it suits the PUT and the pulse alike; what is
    // refused is the name, not the body.
    const Answer answer = ask(method, target, R"({"on": true, "ms": 5})");
    EXPECT_EQ(answer.status, 404u) << target;
    // Cuts the name out of the target: "/api/v1/outputs/heatr/toggle" leaves "heatr/toggle", and
    // the part before the slash is "heatr". Without a slash find() returns npos and substr() takes
    // the whole rest.
    const std::string name = target.substr(std::string("/api/v1/outputs/").size());
    EXPECT_EQ(answer.body["error"]["code"], "no_such_output") << target;
    EXPECT_EQ(answer.body["error"]["message"],
              "no output is named '" + name.substr(0, name.find('/')) + "'");
  }
  // The name is percent-decoded first and then quoted as printable text, so the bytes 0xFF and
  // 0x0A show as escapes and the newline cannot break the message.
  const Answer shown = ask(http::verb::get, "/api/v1/outputs/%ff%0a");
  EXPECT_EQ(shown.body["error"]["message"], "no output is named '\\xff\\x0a'");
  EXPECT_EQ(states(), (std::vector<int>{0, 0, 0, 0, 0}));
}

TEST_F(ApiRules, TheAuditRouteAnswersTheNewestRecordsSinceATime) {
  const auto at = [](long long ms) {
    // 2027-01-02T10:00:00Z and `ms` after it.
    return std::chrono::system_clock::time_point(
        std::chrono::milliseconds(1'798'884'000'000LL + ms));
  };
  for (int i = 0; i < 5; ++i) {
    // Five records 1.5 seconds apart, at 0, 1.5, 3, 4.5 and 6 seconds after ten o'clock, appended
    // oldest first.
    audit_.append(AuditRecord{at(i * 1500), OutputRef{{0, 1}, 1}, "heater", i % 2, 1 - i % 2, "api",
                              "operator 127.0.0.1", "", ""});
  }
  struct Case {
    std::string query;
    std::vector<std::string> times;
  };
  // The answer runs from oldest to newest, but limit keeps the newest: limit=2 gives 4.5 and 6
  // seconds. since includes its own instant, so 10:00:03 keeps the record at 3.000 and 03.001
  // drops it. It is applied before limit, so since 1.5 with limit 1 gives the record at 6, not the
  // one at 1.5. A fraction is read as a decimal, .5 and .50 both being 500 ms, and the order of
  // the two parameters does not matter.
  const std::vector<Case> cases = {
      {"",
       {"2027-01-02T10:00:00.000Z", "2027-01-02T10:00:01.500Z", "2027-01-02T10:00:03.000Z",
        "2027-01-02T10:00:04.500Z", "2027-01-02T10:00:06.000Z"}},
      {"?limit=2", {"2027-01-02T10:00:04.500Z", "2027-01-02T10:00:06.000Z"}},
      {"?since=2027-01-02T10:00:03Z",
       {"2027-01-02T10:00:03.000Z", "2027-01-02T10:00:04.500Z", "2027-01-02T10:00:06.000Z"}},
      {"?since=2027-01-02T10:00:03.001Z&limit=1000",
       {"2027-01-02T10:00:04.500Z", "2027-01-02T10:00:06.000Z"}},
      {"?since=2027-01-02T10%3A00%3A01.5Z&limit=1", {"2027-01-02T10:00:06.000Z"}},
      {"?limit=1&since=2027-01-02T10:00:01.50Z", {"2027-01-02T10:00:06.000Z"}},
      {"?since=2027-01-02T10:00:06.001Z", {}},
      {"?since=1999-12-31T23:59:59Z&limit=3",
       {"2027-01-02T10:00:03.000Z", "2027-01-02T10:00:04.500Z", "2027-01-02T10:00:06.000Z"}},
  };
  for (const Case& c : cases) {
    for (const char* bearer : {"switch", "look-only"}) {  // a read token reads the trail
      const Answer answer = ask(http::verb::get, "/api/v1/audit" + c.query, "", bearer);
      ASSERT_EQ(answer.status, 200u) << c.query << " " << answer.body;
      std::vector<std::string> times;
      for (const json& record : answer.body["records"]) times.push_back(record["time"]);
      EXPECT_EQ(times, c.times) << c.query;
    }
  }
  const json last = ask(http::verb::get, "/api/v1/audit?limit=1").body["records"][0];
  // The loop above looked only at the times; this compares every field of one record with the form
  // auditJson gives it.
  EXPECT_EQ(last, auditJson(audit_.newest(std::nullopt, 1).front()));
  // Reading the trail needs a token as soon as tokens are in use.
  EXPECT_EQ(ask(http::verb::get, "/api/v1/audit", "", "").status, 401u);
  // Without an audit log: none.
  api_->setAuditLog(nullptr);
  // The route is still there without a log, and answers an empty list instead of an error.
  EXPECT_EQ(ask(http::verb::get, "/api/v1/audit").body, json({{"records", json::array()}}));
}

// A query that cannot be read is refused and not answered with some default, so a mistyped since
// does not return the whole trail as if it had been understood.
TEST_F(ApiRules, ABadAuditQueryIsRefusedNamingTheValueAndItsRange) {
  const std::string time =
      "send a UTC time such as 2027-01-02T10:00:00Z or "
      "2027-01-02T10:00:00.123Z";
  const std::string range = "send a whole number from 1 to 1000";
  // The limits just outside the range, 0 and 1001, are refused, and so is a number too large for
  // 64 bits, which must not wrap round into the range. In the case with +01:00 the message shows a
  // space, because a plus sign in a query decodes to one. 2027 is no leap year, so 29 February
  // fails, as do hour 24, four digits of fraction and a point without any. A parameter given twice
  // is refused even when both values are equal.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"limit=0", "limit is '0': " + range},
      {"limit=1001", "limit is '1001': " + range},
      {"limit=-1", "limit is '-1': " + range},
      {"limit=", "limit is '': " + range},
      {"limit=99999999999999999999", "limit is '99999999999999999999': " + range},
      {"limit=1&limit=2", "limit is given twice; send it once"},
      {"since=yesterday", "since is 'yesterday': " + time},
      {"since=2027-01-02T10:00:00", "since is '2027-01-02T10:00:00': " + time},
      {"since=2027-01-02T10:00:00+01:00", "since is '2027-01-02T10:00:00 01:00': " + time},
      {"since=2027-02-29T10:00:00Z", "since is '2027-02-29T10:00:00Z': " + time},
      {"since=2027-13-01T10:00:00Z", "since is '2027-13-01T10:00:00Z': " + time},
      {"since=2027-01-02T24:00:00Z", "since is '2027-01-02T24:00:00Z': " + time},
      {"since=2027-01-02T10:00:00.1234Z", "since is '2027-01-02T10:00:00.1234Z': " + time},
      {"since=2027-01-02T10:00:00.Z", "since is '2027-01-02T10:00:00.Z': " + time},
      {"since=%ff", "since is '\\xff': " + time},
      {"since=2027-01-02T10:00:00Z&since=2027-01-02T10:00:00Z",
       "since is given twice; send it once"},
      {"from=2027-01-02T10:00:00Z", "the audit takes since and limit, not 'from'"},
  };
  for (const auto& [query, message] : cases) {
    const Answer answer = ask(http::verb::get, "/api/v1/audit?" + query);
    EXPECT_EQ(answer.status, 400u) << query;
    // An unknown parameter has the same code as a bad value; only the message tells them apart.
    EXPECT_EQ(answer.body["error"]["code"], "invalid_value") << query;
    EXPECT_EQ(answer.body["error"]["message"], message) << query;
  }
}

}  // namespace
}  // namespace mirdane::daemon
