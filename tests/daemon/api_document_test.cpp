// The API document kept in the tree describes exactly the routes the server dispatches through,
// with the token required where the server requires it; and what the API quotes of a request.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "allocation_count.h"
#include "api.h"
#include "linked_board_library.h"
#include "routes.h"
#include "simulated_machine.h"

namespace mirdane::daemon {
namespace {

// The cast to unsigned char matters: std::tolower is undefined for a negative value, which a byte
// above 0x7F is where char is signed.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Both sides are reduced to keys such as "get /api/v1/audit" and compared as sets, so a route
// missing from either side fails and neither order nor the case of the method counts.
TEST(ApiDocument, DescribesEveryRouteAndNoOther) {
  std::ifstream file(MIRDANED_API_DOCUMENT);
  ASSERT_TRUE(file) << MIRDANED_API_DOCUMENT;
  const nlohmann::json document = nlohmann::json::parse(file);
  std::set<std::string> documented;
  std::set<std::string> documentedWithToken;
  for (const auto& [path, operations] : document.at("paths").items()) {
    for (const auto& [method, operation] : operations.items()) {
      const std::string key = lower(method) + " " + path;
      // HEAD goes with every GET without a word, in the document as in the route table.
      EXPECT_NE(lower(method), "head") << key;
      documented.insert(key);
      // Each operation names its security: none on the public routes, the bearer scheme on
      // the others, which answer 401 too.
      ASSERT_TRUE(operation.contains("security")) << key;
      // In an OpenAPI document an empty security array on an operation means that no token is
      // needed.
      const bool needsToken = !operation.at("security").empty();
      if (needsToken) documentedWithToken.insert(key);
      EXPECT_TRUE(operation.contains("responses")) << key;
      // An equality, so it fails both ways: for a protected route without a 401 and for a public
      // one that lists it.
      EXPECT_EQ(needsToken, operation.at("responses").contains("401")) << key;
    }
  }
  std::set<std::string> served;
  std::set<std::string> servedWithToken;
  for (const Route& route : routeTable()) {
    const std::string key = lower(route.method) + " " + route.pattern;
    served.insert(key);
    if (route.needsToken) servedWithToken.insert(key);
  }
  EXPECT_EQ(documented, served);
  // The first comparison would miss a route found on both sides whose need of a token differs;
  // this one catches it.
  EXPECT_EQ(documentedWithToken, servedWithToken);
}

// A path can be known although the method is not: then routed is false while allowed still lists
// the methods that would do. An empty allowed stands for a path that no route has.
TEST(ApiDocument, RoutesMatchTheirPathsOnly) {
  struct Case {
    const char* method;
    const char* path;
    bool routed;
    const char* allowed;
    std::vector<std::string> parameters;
  };
  // The second case shows that parameters come out decoded: "0%3A1" gives "0:1". An empty segment,
  // as in "boards//outputs", and a trailing slash match nothing. A path served by several routes
  // lists all their methods, so heater allows GET, HEAD and PUT.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/boards/0:1", true, "GET, HEAD", {"0:1"}},
      {"GET", "/api/v1/boards/0%3A1", true, "GET, HEAD", {"0:1"}},
      {"PUT", "/api/v1/boards/1:5/outputs/9", true, "PUT", {"1:5", "9"}},
      {"POST", "/api/v1/boards/1:5/outputs/9/pulse", true, "POST", {"1:5", "9"}},
      {"HEAD", "/api/v1/boards/0:1", true, "GET, HEAD", {"0:1"}},
      {"HEAD", "/", true, "GET, HEAD", {}},
      {"DELETE", "/api/v1/boards/0:1", false, "GET, HEAD", {}},
      {"GET", "/api/v1/boards/0:1/outputs", false, "PUT", {}},
      {"HEAD", "/api/v1/boards/0:1/outputs", false, "PUT", {}},
      {"HEAD", "/api/v1/boards/0:1/outputs/1/toggle", false, "POST", {}},
      {"GET", "/api/v1/boards//outputs", false, "", {}},
      {"GET", "/api/v1/boards/0:1/", false, "", {}},
      {"GET", "/api/v2/boards", false, "", {}},
      {"GET", "/api/v1/outputs/heater", true, "GET, HEAD, PUT", {"heater"}},
      {"PUT", "/api/v1/outputs/heater", true, "GET, HEAD, PUT", {"heater"}},
      {"DELETE", "/api/v1/outputs/heater", false, "GET, HEAD, PUT", {}},
      {"POST", "/api/v1/outputs/heater", false, "GET, HEAD, PUT", {}},
      {"POST", "/api/v1/outputs/blind-up/toggle", true, "POST", {"blind-up"}},
      {"POST", "/api/v1/outputs/blind_up/pulse", true, "POST", {"blind_up"}},
      {"GET", "/api/v1/outputs/heater/pulse", false, "POST", {}},
      {"GET", "/api/v1/outputs", false, "", {}},
      {"GET", "/api/v1/outputs/", false, "", {}},
      {"GET", "/api/v1/audit", true, "GET, HEAD", {}},
      {"PUT", "/api/v1/audit", false, "GET, HEAD", {}},
  };
  for (const Case& c : cases) {
    const RouteMatch match = matchRoute(c.method, c.path);
    EXPECT_EQ(match.route != nullptr, c.routed) << c.path;
    if (match.route != nullptr) {
      // HEAD has no route of its own; it is matched to the GET route, whose method is what the
      // match then reports.
      EXPECT_EQ(std::string(match.route->method),
                std::string(c.method) == "HEAD" ? "GET" : c.method);
    }
    EXPECT_EQ(match.allowed, c.allowed) << c.path;
    EXPECT_EQ(match.pathKnown, std::string(c.allowed) != "") << c.path;
    if (c.routed) {
      std::vector<std::string> parameters;
      // Only the first parameterCount parameters belong to the match, so the loop stops there.
      // They are copied into strings to be compared with the expected list.
      for (std::size_t i = 0; i < match.parameterCount; ++i) {
        parameters.emplace_back(match.parameter(i));
      }
      EXPECT_EQ(parameters, c.parameters) << c.path;
    }
  }
}

// A request's route is found without the heap, unless a parameter needs percent-decoding.
TEST(ApiDocument, MatchingARouteAllocatesNothing) {
  struct Case {
    const char* method;
    const char* path;
    std::size_t allocations;
  };
  // The long names matter. A short parameter copied into a std::string would fit in the string's
  // own buffer and not show in the count, while a long one would have to go to the heap.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/boards", 0},
      {"PUT", "/api/v1/boards/1:5/outputs/9", 0},
      {"HEAD", "/api/v1/boards/0:1", 0},
      {"DELETE", "/api/v1/boards/0:1/outputs", 0},
      {"GET", "/no/such/path/at/all/here", 0},
      {"PUT", "/api/v1/outputs/a-name-longer-than-any-string-keeps-in-place", 0},
      {"DELETE", "/api/v1/outputs/heater", 0},
      {"POST", "/api/v1/outputs/heater/pulse", 0},
      {"GET", "/api/v1/audit", 0},
      // One escape in a long parameter: its decoded text, once.
      {"GET", "/api/v1/boards/0%3A1-and-a-parameter-too-long-to-fit-in-place", 1},
  };
  matchRoute("GET", "/");  // the table and the methods' texts are made at the first use
  for (const Case& c : cases) {
    // The counter runs for the whole program, so only the difference across the call tells
    // anything. No parameter is asked for here, so the one allocation expected for the escape has
    // to happen inside matchRoute itself.
    const std::size_t before = gAllocations.load();
    const RouteMatch match = matchRoute(c.method, c.path);
    EXPECT_EQ(gAllocations.load() - before, c.allocations) << c.method << " " << c.path;
  }
}

// Bytes that form valid UTF-8 pass through as they are. Control characters and each byte of a bad
// sequence are written as a backslash, an x and two hex digits, so the single byte 0xFF becomes
// the four characters \xff.
TEST(ApiMessages, QuoteRequestTextAsValidUtf8) {
  struct Case {
    std::string sent;
    std::string shown;
  };
  // Only the bad byte is escaped, not its neighbours: in "\xc3(" the bracket stays. The text with
  // a NUL inside is built with its length, 3, because a string made from the pointer alone would
  // end at the NUL.
  const std::vector<Case> cases = {
      {"0:1", "0:1"},
      {"r\xc3\xa9lais \xe2\x82\xac \xf0\x9f\x94\x8c",
       "r\xc3\xa9lais \xe2\x82\xac \xf0\x9f\x94\x8c"},
      {"\xff", "\\xff"},
      {"\xc3", "\\xc3"},                             // cut short
      {"\xc3(", "\\xc3("},                           // not followed by a continuation byte
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},           // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
      {"\xf0\x9f\x94", "\\xf0\\x9f\\x94"},           // cut short
      {std::string("a\0b", 3), "a\\x00b"},
      {"a\r\nb\x7f", "a\\x0d\\x0ab\\x7f"},
      {"\xc2\x85\xc2\xa0", "\\xc2\\x85\xc2\xa0"},  // a C1 control; a no-break space is text
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printable(c.sent), c.shown) << nlohmann::json(c.shown).dump();
    // What it shows dumps as JSON without the replacement guard.
    EXPECT_NO_THROW((void)nlohmann::json(printable(c.sent)).dump()) << c.shown;
  }
}

// The limit is 100 bytes unless one is given, and it is measured on the text as shown, after
// escaping. The three dots come on top of it.
TEST(ApiMessages, CutLongTextAtACharacter) {
  EXPECT_EQ(printable(std::string(100, 'x')), std::string(100, 'x'));
  // One byte over the limit: 100 are kept and the dots make 103.
  EXPECT_EQ(printable(std::string(101, 'x')), std::string(100, 'x') + "...");
  // A character or a shown byte is never split.
  EXPECT_EQ(printable(std::string(99, 'x') + "\xc3\xa9"), std::string(99, 'x') + "...");
  // The escape takes four characters: 97 + 4 = 101 is over the limit, so it is dropped whole.
  // After 96 it just fits, and nothing is cut.
  EXPECT_EQ(printable(std::string(97, 'x') + "\xff"), std::string(97, 'x') + "...");
  EXPECT_EQ(printable(std::string(96, 'x') + "\xff"), std::string(96, 'x') + "\\xff");
  // With a limit of 10, two escapes take 8 and a third would make 12, so two are kept.
  EXPECT_EQ(printable(std::string(4000, '\xff'), 10), "\\xff\\xff...");
}

// The API on the simulated boards linked in, called as the server calls it.
class ApiTest : public ::testing::Test {
 protected:
  // The simulated boards must be in place before the service is made, since it opens them. Waiting
  // for the first opens means that a test does not race with them.
  void SetUp() override {
    mirdane::testing::attachToDemoBoards();
    service_ = std::make_unique<BoardService>(
        library_, ServiceOptions{std::chrono::hours(1), std::chrono::hours(1)},
        [](Severity, const std::string&) {});
    service_->awaitFirstOpens();
    api_ = std::make_unique<Api>(*service_, token_);
  }
  // The reverse of SetUp: the API refers to the service, and the service uses the library and its
  // boards, so each goes before what it depends on.
  void TearDown() override {
    api_.reset();
    service_.reset();
    detachProcess();
    sim::reset();
  }

  // The answer given at once (none of these waits for a board).
  Response answer(http::verb method, const std::string& target, const std::string& body = "") {
    // Beast writes the HTTP version as a number, 11 for HTTP/1.1. prepare_payload below sets the
    // length header from the body, so it has to come after the body is filled in.
    Request request(method, target, 11);
    request.set(http::field::host, "127.0.0.1");
    request.body() = body;
    request.prepare_payload();
    Api::Dispatch dispatch;
    // The callback drops its response, so an answer given later would be lost; the check on
    // dispatch.reply below reports that. An empty Response is then returned so that the test goes
    // on without reading an empty reply.
    EXPECT_NO_THROW(dispatch = api_->handle(request, "127.0.0.1", [](Response) {}));
    EXPECT_TRUE(dispatch.reply) << target;
    return dispatch.reply ? *dispatch.reply : Response();
  }

  // The service and the API keep using the library and the token, which are therefore declared
  // first: members are destroyed in reverse order.
  common::BoardLibrary library_ = test_support::linkedSimulatedLibrary();
  AccessToken token_;
  std::unique_ptr<BoardService> service_;
  std::unique_ptr<Api> api_;
};

TEST_F(ApiTest, AFailureWhileAnsweringIsA500AndTheNextRequestIsServed) {
  // The hook runs while /metrics is being answered, so the failure strikes after the request has
  // been routed. Its text holds a byte that is not UTF-8, which would make a strict JSON dump of
  // it throw again.
  api_->openConnections = []() -> std::size_t {
    throw std::runtime_error("a failure planted in \xff the metrics");
  };
  Response failed = answer(http::verb::get, "/metrics");
  EXPECT_EQ(failed.result_int(), 500);
  EXPECT_EQ(nlohmann::json::parse(failed.body())["error"]["code"], "internal_error");
  // The headers put on ordinary answers must be on the one made after a failure too.
  EXPECT_EQ(failed["X-Frame-Options"], "DENY");
  Response head = answer(http::verb::head, "/metrics");
  EXPECT_EQ(head.result_int(), 500);
  // An answer to HEAD has no body, even when it reports an error.
  EXPECT_EQ(head.body(), "");
  api_->openConnections = nullptr;
  const Response metrics = answer(http::verb::get, "/metrics");
  EXPECT_EQ(metrics.result_int(), 200);
  // The failed GET is counted once, under the route "unmatched". The failed HEAD does not add to
  // this line, because the method is one of its labels.
  EXPECT_NE(
      metrics.body().find(
          "mirdaned_http_requests_total{route=\"unmatched\",method=\"GET\",status=\"500\"} 1\n"),
      std::string::npos)
      << metrics.body();
}

TEST_F(ApiTest, AnswersQuotingBytesThatAreNotTextAreJson) {
  struct Case {
    http::verb method;
    std::string target;
    std::string body;
    unsigned status;
  };
  // The bad bytes come in raw and percent-encoded, in the path and in the body. The DELETE gets
  // 405 because its path has the shape of a known route whatever the parameter holds, while a bad
  // byte in the body makes the JSON invalid and gives 400.
  const std::vector<Case> cases = {
      {http::verb::get, "/\xff", "", 404},
      {http::verb::get, "/api/v1/boards/%c3", "", 404},
      {http::verb::get, "/api/v1/boards/\xc3", "", 404},
      {http::verb::delete_, "/api/v1/boards/\xff\x01", "", 405},
      {http::verb::put, "/api/v1/boards/0:1/outputs/%ff", "{\"on\": true}", 404},
      {http::verb::put, "/api/v1/boards/0:1/outputs/1", "{\"on\": \"\xff\"}", 400},
      {http::verb::put, "/api/v1/boards/0:1/outputs/1", "{\"\xc3\": true}", 400},
  };
  for (const Case& c : cases) {
    const Response response = answer(c.method, c.target, c.body);
    EXPECT_EQ(response.result_int(), c.status) << printable(c.target);
    // accept() returns false on bad JSON where parse() would throw and end the loop.
    EXPECT_TRUE(nlohmann::json::accept(response.body())) << printable(response.body());
    // Each byte shown as what it was, not left to the replacement character.
    EXPECT_EQ(response.body().find("\xef\xbf\xbd"), std::string::npos) << response.body();
  }
}

}  // namespace
}  // namespace mirdane::daemon
