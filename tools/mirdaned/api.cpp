/*
 * Turns HTTP requests into answers. handle() guards respond(), which applies the access rules and
 * the route table and passes what is left to dispatch(). An answer that needs no board comes back
 * in the Dispatch; a board's command goes to the board service and is answered later through the
 * `later` callback; an event stream is only flagged for the caller to serve. Bad values in a query
 * or body travel as thrown refusals, which dispatch() turns into error responses. Answers are cut
 * to fit HEAD and counted by route, method and status before they are handed over.
 */
#include "api.h"

#include <array>
#include <cctype>
#include <chrono>
#include <exception>
#include <optional>
#include <string_view>

#include "access_rules.h"
#include "audit_log.h"
#include "command_model.h"
#include "embedded/openapi_json.h"
#include "embedded/panel_html.h"
#include "embedded/panel_policy.h"
#include "log_line.h"
#include "loopback.h"

namespace mirdane::daemon {
namespace {

using nlohmann::json;

// Requests without a matching route share this one label in the counts, so made-up paths do not
// each add a counter of their own.
constexpr const char* kUnmatched = kUnmatchedRoute;

// Never throws on text that is not UTF-8: every message quotes what was sent through printable(),
// and this is the guard behind it.
std::string dumped(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Response textResponse(http::status status, std::string body, const char* type, unsigned version) {
  Response response(status, version);
  response.set(http::field::content_type, type);
  response.set(http::field::cache_control, "no-store");
  setSecurityHeaders(response);
  response.body() = std::move(body);
  // Sets Content-Length from the body, so the body must be in place first. fitToMethod() empties
  // it for HEAD only afterwards, when the length is already in the head.
  response.prepare_payload();
  return response;
}

Response jsonResponse(http::status status, const json& body, unsigned version) {
  // The line break ends the line in a terminal and lets a shell read answers line by line.
  return textResponse(status, dumped(body) + "\n", "application/json", version);
}

// The answer to HEAD is the answer to GET without its body; Content-Length stays the GET's.
void fitToMethod(const Request& request, Response& response) {
  if (request.method() == http::verb::head) response.body().clear();
}

// How many bytes of valid UTF-8 start at text[at]: 0 when they are not.
std::size_t characterLength(std::string_view text, std::size_t at) {
  // Reading past the end gives 0, which is not a continuation byte. A character cut off by the end
  // of the text thus fails the checks below without a length test of its own.
  const auto byte = [&](std::size_t i) {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
  };
  const auto follows = [&](std::size_t i, unsigned low = 0x80, unsigned high = 0xbf) {
    return byte(i) >= low && byte(i) <= high;
  };
  const unsigned lead = byte(0);
  if (lead < 0x80) return 1;
  // 0xc0 and 0xc1 could only start overlong forms of ASCII, and 0x80 to 0xbf only continue a
  // character, so none of them is accepted as a lead. The bytes e2 82 ac give 3; ed a0 80, a
  // surrogate, gives 0.
  if (lead >= 0xc2 && lead <= 0xdf) return follows(1) ? 2 : 0;
  if (lead >= 0xe0 && lead <= 0xef) {
    const unsigned low = lead == 0xe0 ? 0xa0 : 0x80;   // no overlong forms
    const unsigned high = lead == 0xed ? 0x9f : 0xbf;  // no surrogates
    return follows(1, low, high) && follows(2) ? 3 : 0;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    const unsigned low = lead == 0xf0 ? 0x90 : 0x80;
    const unsigned high = lead == 0xf4 ? 0x8f : 0xbf;  // nothing past U+10FFFF
    return follows(1, low, high) && follows(2) && follows(3) ? 4 : 0;
  }
  return 0;
}

// A request the API refuses: the status, the code and the message.
struct Refusal {
  http::status status;
  std::string code;
  std::string message;
};

// The result is meant to be thrown. Refusal does not derive from std::exception, so it needs a
// catch of its own: one that gets as far as handle() ends in the catch-all there and becomes a 500
// instead of this 400.
Refusal badValue(const std::string& message) {
  return {http::status::bad_request, "invalid_value", message};
}

// Gives back a JSON object or throws a Refusal with status 400. Content-Type is not looked at. A
// body such as [1,2] parses, yet is refused as an array, because the callers look up members by
// name.
json parseBody(const Request& request) {
  if (request.body().empty()) {
    throw Refusal{http::status::bad_request, "malformed_json",
                  "the body is empty; send a JSON object"};
  }
  json body;
  try {
    body = json::parse(request.body());
  } catch (const json::exception& error) {  // a syntax error, or a number too large to hold
    std::string what = error.what();
    // Drops the library's own prefix and keeps the explanation; a message without the bracket is
    // shown whole. The explanation can quote the body, hence printable() and the cut at 300 bytes.
    const std::size_t bracket = what.find("] ");  // "[json.exception.parse_error.101] ..."
    if (bracket != std::string::npos) what = what.substr(bracket + 2);
    throw Refusal{http::status::bad_request, "malformed_json",
                  "malformed JSON: " + printable(what, 300)};
  }
  if (!body.is_object()) {
    throw Refusal{http::status::bad_request, "malformed_json",
                  "the body must be a JSON object, not " + std::string(body.type_name())};
  }
  return body;
}

// The reference points into `body`, so the caller must keep the parsed body in a variable while it
// uses the member. Only presence is checked here: {"on": null} passes, and judging the value is
// left to the function that builds the command.
const json& member(const json& body, const char* name, const std::string& example) {
  const auto found = body.find(name);
  if (found == body.end()) {
    throw badValue(std::string(name) + " is missing: send " + example);
  }
  return *found;
}

// The status of a refusal the command model gives.
http::status statusOf(const CommandRefusal& refusal) {
  // These two codes say that what the path names does not exist. Any other code counts as a fault
  // in the request and gives 400.
  if (refusal.code == "no_such_board" || refusal.code == "no_such_output") {
    return http::status::not_found;
  }
  return http::status::bad_request;
}

// The command of a board's route; `output()` gives the output the path names (by number or by
// name), asked before the body is read, so that a bad output is named before a bad body.
template <typename Output>
Command commandFor(RouteId route, const Request& request, Output output) {
  switch (route) {
    case RouteId::board:
    case RouteId::namedOutput:
      return Command::read();
    case RouteId::setAll: {
      return setAllOf(parseBody(request));
    }
    case RouteId::setOne:
    case RouteId::setNamed: {
      const long long number = output();
      // Kept in a local because member() returns a reference into it.
      const json body = parseBody(request);
      return setOneOf(number, member(body, "on", "{\"on\": true} or {\"on\": false}"));
    }
    case RouteId::toggle:
    case RouteId::toggleNamed:
      // Toggling needs nothing but the output, so a body sent along is not read or checked.
      return Command::toggle(output());
    case RouteId::pulse:
    case RouteId::pulseNamed: {
      const long long number = output();
      const std::string range = "(1 to " + std::to_string(kMaxPulseMilliseconds) + ")";
      const json body = parseBody(request);
      return pulseOf(number, member(body, "ms", "{\"ms\": 500} " + range));
    }
    // dispatch() answers the routes without a board before it comes here. A board route added
    // without a case of its own would only read the board, not switch it.
    default:
      return Command::read();
  }
}

// For these routes the first path parameter is an output's name, which also decides the board; for
// the other board routes it is the board itself.
bool reachesByName(RouteId route) {
  return route == RouteId::namedOutput || route == RouteId::setNamed ||
         route == RouteId::toggleNamed || route == RouteId::pulseNamed;
}

// Told by exclusion: a board route added later counts as switching, and its reply carries
// "switched_off", unless it is named here.
bool switches(RouteId route) { return route != RouteId::board && route != RouteId::namedOutput; }

// One output of a board: {"name", "output": "0:1/3", "address", "number", "state", "status",
// "pulsing", "off_at", "locked"}.
json outputJson(const BoardSnapshot& board, int output) {
  // Outputs count from 1 and the vectors from 0, so output 3 is at index 2. Each vector may be
  // shorter than the board's output count: a missing name or time is shown as null and a missing
  // state as 0.
  const auto index = static_cast<std::size_t>(output - 1);
  const bool named = index < board.outputNames.size() && !board.outputNames[index].empty();
  const bool armed = index < board.offAt.size() && board.offAt[index];
  // The pulsing and locked lists hold output numbers, not one flag per output, so they are
  // searched for the number and not indexed.
  const auto has = [output](const std::vector<int>& outputs) {
    for (const int each : outputs) {
      if (each == output) return true;
    }
    return false;
  };
  return json{{"name", named ? json(board.outputNames[index]) : json(nullptr)},
              {"output", outputRefText(OutputRef{board.address, output})},
              {"address", common::addressText(board.address)},
              {"number", output},
              {"state", index < board.states.size() ? board.states[index] : 0},
              {"status", statusText(board.status)},
              {"pulsing", has(board.pulsing)},
              {"off_at", armed ? json(utcTimeText(*board.offAt[index])) : json(nullptr)},
              {"locked", has(board.locked)}};
}

// The board's text with "switched_off" added: `boardText` is a JSON object.
std::string withSwitchedOff(std::string boardText, const std::vector<int>& switchedOff) {
  if (boardText.empty() || boardText.back() != '}') return boardText;
  // Adding the member to the finished text spares parsing it again: {"a":1} with outputs 2 and 3
  // becomes {"a":1,"switched_off":[2,3]}. The comma relies on the object having a member already.
  // A line break must be added after this call, since text that does not end in a brace is
  // returned unchanged.
  boardText.pop_back();
  return boardText + ",\"switched_off\":" + json(switchedOff).dump() + "}";
}

// The value of a query parameter, percent-decoded ('+' is a space, as forms send it).
std::string queryValue(std::string_view text) {
  const auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string value;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A percent sign without two hex digits behind it stays as it was sent. "%3A" gives 3 * 16 +
    // 10 = 58, a colon, while "%3" and "%zz" are kept. The result can hold any byte, which is why
    // messages quote it through printable().
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      value += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      // A plus that is meant as one has to be sent as "%2B": "a+b%2B" gives "a b+".
      value += text[i] == '+' ? ' ' : text[i];
    }
  }
  return value;
}

constexpr std::size_t kAuditDefaultLimit = 100;
constexpr std::size_t kAuditMostLimit = kAuditMemoryLimit;

struct AuditQuery {
  std::optional<std::chrono::system_clock::time_point> since;
  std::size_t limit = kAuditDefaultLimit;
};

// since=TIME&limit=N, each at most once; anything else is refused, naming it.
AuditQuery auditQueryOf(std::string_view target) {
  AuditQuery query;
  const std::size_t mark = target.find('?');
  // Without a query string the defaults hold: no time given and at most 100 records.
  if (mark == std::string_view::npos) return query;
  std::string_view rest = target.substr(mark + 1);
  bool sawSince = false;
  bool sawLimit = false;
  const std::string limitRange = "a whole number from 1 to " + std::to_string(kAuditMostLimit);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    // With no further '&' the position is npos and substr() takes all that is left.
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Empty pairs, as in "limit=5&&" or after a trailing '&', are passed over and not refused as
    // unknown keys.
    if (pair.empty()) continue;
    // The pair is split before it is decoded, so an encoded '&' or '=' inside a value does not
    // divide it. A key without '=' gets an empty value, which limit refuses.
    const std::size_t equals = pair.find('=');
    const std::string key = queryValue(pair.substr(0, equals));
    const std::string value =
        equals == std::string_view::npos ? std::string() : queryValue(pair.substr(equals + 1));
    if (key == "since") {
      if (sawSince) throw badValue("since is given twice; send it once");
      sawSince = true;
      query.since = utcTimeFromText(std::string(value));
      if (!query.since) {
        throw badValue("since is '" + printable(value) +
                       "': send a UTC time such as 2027-01-02T10:00:00Z or "
                       "2027-01-02T10:00:00.123Z");
      }
    } else if (key == "limit") {
      if (sawLimit) throw badValue("limit is given twice; send it once");
      sawLimit = true;
      std::size_t number = 0;
      // At most four digits keeps the sum below within 9999, so it cannot overflow. Leading zeros
      // are allowed: "0100" is 100. Once a character is not a digit, valid stays false and the
      // number no longer counts.
      bool valid = !value.empty() && value.size() <= 4;
      for (const char c : value) {
        valid = valid && c >= '0' && c <= '9';
        if (valid) number = number * 10 + static_cast<std::size_t>(c - '0');
      }
      if (!valid || number < 1 || number > kAuditMostLimit) {
        throw badValue("limit is '" + printable(value) + "': send " + limitRange);
      }
      query.limit = number;
    } else {
      throw badValue("the audit takes since and limit, not '" + printable(key) + "'");
    }
  }
  return query;
}

http::status statusOf(Outcome outcome) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point to
  // an Outcome added later. Until it has a case, such a value is answered with the 500 after the
  // switch.
  switch (outcome) {
    case Outcome::ok:
      return http::status::ok;
    case Outcome::invalidValue:
      return http::status::bad_request;
    case Outcome::noSuchOutput:
      return http::status::not_found;
    case Outcome::absent:
      return http::status::conflict;
    case Outcome::notAnswering:
    case Outcome::stopping:
    case Outcome::busy:
      return http::status::service_unavailable;
    case Outcome::interlocked:
      return http::status::conflict;
    case Outcome::locked:
    case Outcome::forbidden:
      return http::status::forbidden;
  }
  return http::status::internal_server_error;
}

}  // namespace

// Takes the head alone, so it serves responses with any kind of body. set() replaces a field of
// the same name, which lets a caller put its own value in afterwards, as the panel does with its
// policy.
void setSecurityHeaders(http::response_header<>& head) {
  head.set("X-Frame-Options", "DENY");
  head.set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
  head.set("X-Content-Type-Options", "nosniff");
  head.set("Referrer-Policy", "no-referrer");
}

// Makes text from outside fit to stand in a log line or a message. Valid characters stay; control
// characters and bytes that are not UTF-8 become \x and two hex digits, so a line break in a
// request cannot start a log line of its own. Backslashes are not escaped: the result is for
// reading, not for decoding back.
std::string printable(std::string_view text, std::size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = characterLength(text, at);
    const auto lead = static_cast<unsigned char>(text[at]);
    // C0 and C1 controls (U+0080 to U+009F are 0xc2 0x80 to 0xc2 0x9f) as bytes too.
    const bool control =
        lead < 0x20 || lead == 0x7f ||
        (lead == 0xc2 && length == 2 && static_cast<unsigned char>(text[at + 1]) < 0xa0);
    std::string piece;
    if (length == 0 || control) {
      // An invalid byte is taken alone, so a valid character right after it is still recognised:
      // 0xff followed by 'A' is shown as \xffA.
      length = length == 0 ? 1 : length;
      for (std::size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[at + i]);
        piece += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
      }
    } else {
      piece = text.substr(at, length);
    }
    // The limit counts bytes, and a piece goes in whole or not at all, so no character or escape
    // is cut in half. The dots come on top of the limit. With limit 5, "a", a line break and "bc"
    // give a\x0a (1 + 4 bytes) and then the dots.
    if (shown.size() + piece.size() > limit) return shown + "...";
    shown += piece;
    at += length;
  }
  return shown;
}

Response errorResponse(http::status status, const std::string& code, const std::string& message,
                       unsigned version) {
  return jsonResponse(status, json{{"error", {{"code", code}, {"message", message}}}}, version);
}

Api::Api(BoardService& service, const AccessToken& token) : service_(service), token_(token) {}

void Api::countRequest(const std::string& route, const std::string& method, unsigned status) {
  requests_.count(route, method, status);
}

Response Api::boardReply(const Request& request, const CommandResult& result, Reply reply,
                         int output) const {
  // A failed command is answered in the same form whichever reply was asked for; the reply kind
  // and `output` matter only after success.
  if (result.outcome != Outcome::ok) {
    return errorResponse(statusOf(result.outcome), outcomeCode(result.outcome), result.message,
                         request.version());
  }
  switch (reply) {
    case Reply::output:
      return jsonResponse(http::status::ok, outputJson(result.board, output), request.version());
    case Reply::command:
      // Always there, empty when no interlock switched anything off.
      return textResponse(http::status::ok,
                          withSwitchedOff(boardJsonText(result.board), result.switchedOff) + "\n",
                          "application/json", request.version());
    case Reply::board:
      break;
  }
  // The board's text as it was made at its change.
  return textResponse(http::status::ok, boardJsonText(result.board) + "\n", "application/json",
                      request.version());
}

Response Api::auditReply(const Request& request) const {
  const std::string_view target(request.target().data(), request.target().size());
  const AuditQuery query = auditQueryOf(target);
  json records = json::array();
  // Without an audit log the answer is an empty list, not an error. The query has been checked by
  // then, so a bad one is refused either way.
  if (audit_ != nullptr) {
    for (const AuditRecord& record : audit_->newest(query.since, query.limit)) {
      records.push_back(auditJson(record));
    }
  }
  return jsonResponse(http::status::ok, json{{"records", std::move(records)}}, request.version());
}

// The last guard for what is thrown before the call returns. The exception's text goes to the log
// only, while the client gets a general 500. The callback given to the board service is outside
// its reach and has a guard of its own.
Api::Dispatch Api::handle(const Request& request, const std::string& peer,
                          std::function<void(Response)> later) {
  try {
    return respond(request, peer, std::move(later));
  } catch (const std::exception& error) {
    logLine(Severity::error,
            "failed to answer a request from " + peer + ": " + printable(error.what(), 300));
  } catch (...) {
    logLine(Severity::error, "failed to answer a request from " + peer);
  }
  Dispatch failed;
  failed.reply = errorResponse(http::status::internal_server_error, "internal_error",
                               "mirdaned failed while answering this request; its log says why",
                               request.version());
  fitToMethod(request, *failed.reply);
  // The exception does not tell which route was matched, if any, so the failure is counted under
  // the unmatched label.
  countRequest(kUnmatched, std::string(request.method_string()), 500);
  return failed;
}

Api::Dispatch Api::answered(const Request& request, const std::string& route, Response response) {
  fitToMethod(request, response);
  // The status has to be read here, before the response is moved into the dispatch.
  countRequest(route, std::string(request.method_string()), response.result_int());
  Dispatch dispatch;
  dispatch.reply = std::move(response);
  return dispatch;
}

// The access rules, then the route table, then the route's handler.
Api::Dispatch Api::respond(const Request& request, const std::string& peer,
                           std::function<void(Response)> later) {
  const std::string method(request.method_string());
  const std::string_view target(request.target().data(), request.target().size());
  // Routes are matched without the query. When there is no '?', find() gives npos and the whole
  // target is the path.
  const std::string_view path = target.substr(0, target.find('?'));
  const RouteMatch match = matchRoute(method, path);
  // The counts use the route's pattern and not the path as sent, so requests for different boards
  // add to the same counter.
  const std::string route = match.route != nullptr ? match.route->pattern : kUnmatched;
  // A path no route takes asks for no token and gets its 404 without one, but the host and origin
  // rules in accessOf() still apply to it.
  const bool needsToken = match.route != nullptr && match.route->needsToken;
  Access access = accessOf(request, token_, needsToken, peer);
  if (access.refusal) return answered(request, route, std::move(*access.refusal));
  // This test must come before the next one: an unknown path has no route either, and would
  // otherwise be answered with 405 and a list of allowed methods.
  if (!match.pathKnown) {
    return answered(request, route,
                    errorResponse(http::status::not_found, "not_found",
                                  "no such path: " + printable(path), request.version()));
  }
  if (match.route == nullptr) {
    Response response =
        errorResponse(http::status::method_not_allowed, "method_not_allowed",
                      "method " + printable(method) + " is not allowed on " + printable(path) +
                          " (allowed: " + std::string(match.allowed) + ")",
                      request.version());
    response.set(http::field::allow,
                 boost::beast::string_view(match.allowed.data(), match.allowed.size()));
    return answered(request, route, std::move(response));
  }
  // What the board service does the request's commands as, and what its audit trail names:
  // the token's name and the client's address, or the address alone without tokens.
  Actor actor;
  actor.cause = "api";
  actor.by = access.holder ? access.holder->name + " " + peer : peer;
  // Without a holder, the role and the allowed outputs keep the values an Actor starts with.
  if (access.holder) {
    actor.role = access.holder->role;
    actor.allowed = access.holder->allowed;
  }
  return dispatch(match, request, peer, actor, std::move(later));
}

// Each route's handler: the answers that need no board here, a board's command through the
// board service, answered on its worker.
Api::Dispatch Api::dispatch(const RouteMatch& match, const Request& request,
                            const std::string& peer, const Actor& actor,
                            std::function<void(Response)> later) {
  const std::string method(request.method_string());
  const std::string route = match.route->pattern;
  const auto answer = [&](Response response) {
    return answered(request, route, std::move(response));
  };
  Dispatch dispatch;
  const unsigned version = request.version();
  switch (match.route->id) {
    case RouteId::panel: {
      Response panel = textResponse(http::status::ok, std::string(embedded::panelHtml),
                                    "text/html; charset=utf-8", version);
      // Replaces the policy textResponse() has set, under which the page could load nothing.
      panel.set("Content-Security-Policy", std::string(embedded::panelPolicy));
      return answer(std::move(panel));
    }
    case RouteId::openapi:
      return answer(textResponse(http::status::ok, std::string(embedded::openapiJson),
                                 "application/json", version));
    case RouteId::health: {
      // Read once, so that the number shown and the decision to give advice agree within one
      // answer.
      const int present = service_.presentCount();
      // The advice names device nodes and the daemon's user: not for a client off this host
      // that holds no token.
      const std::string advice =
          present == 0 && noBoardAdvice && carriesToken(request, token_) ? noBoardAdvice() : "";
      return answer(jsonResponse(http::status::ok,
                                 json{{"status", "ok"},
                                      {"boards_listed", service_.boards().size()},
                                      {"boards_present", present},
                                      {"advice", advice.empty() ? json(nullptr) : json(advice)}},
                                 version));
    }
    case RouteId::metrics:
      return answer(textResponse(http::status::ok, metricsText(),
                                 "text/plain; version=0.0.4; charset=utf-8", version));
    case RouteId::boards: {
      // Each board's text as it was made at its last change, spliced in whole (it is JSON
      // already): {"boards":[...]} as nlohmann-json writes it.
      const auto boards = service_.sharedBoards();
      // Room for the frame, which takes 14 bytes with its line break, and below for each ready
      // text and a comma. It only spares reallocations: a board without a ready text is not
      // counted, and the string grows for it.
      std::size_t size = 16;
      for (const auto& board : boards) size += board->json ? board->json->size() + 1 : 0;
      std::string body;
      body.reserve(size);
      body += "{\"boards\":[";
      for (std::size_t i = 0; i < boards.size(); ++i) {
        if (i > 0) body += ',';
        if (boards[i]->json) {
          body += *boards[i]->json;
        } else {
          body += boardJsonText(*boards[i]);
        }
      }
      body += "]}\n";
      return answer(textResponse(http::status::ok, std::move(body), "application/json", version));
    }
    case RouteId::events:
      if (request.method() == http::verb::head) {
        // The stream's head alone; it has no length, so the connection closes after it.
        Response head(http::status::ok, version);
        head.set(http::field::content_type, "text/event-stream");
        head.set(http::field::cache_control, "no-store");
        setSecurityHeaders(head);
        head.keep_alive(false);
        return answer(std::move(head));
      }
      // Counted here because no Response passes through answered() for a stream; the caller sees
      // the flag and serves it.
      countRequest(route, method, 200);
      dispatch.events = true;
      return dispatch;
    case RouteId::audit:
      // Needs its own try because the one for refusals further down begins after this switch. A
      // Refusal leaving here would end as a 500 in handle().
      try {
        return answer(auditReply(request));
      } catch (const Refusal& refusal) {
        return answer(errorResponse(refusal.status, refusal.code, refusal.message, version));
      }
    default:
      break;
  }
  try {
    const RouteId id = match.route->id;
    common::BoardAddress board;
    Command command;
    int output = 0;
    if (reachesByName(id)) {
      const std::string name(match.parameter(0));
      const std::optional<OutputRef> named = service_.rules()->outputNamed(name);
      if (!named) {
        throw Refusal{http::status::not_found, "no_such_output",
                      "no output is named '" + printable(name) + "'"};
      }
      board = named->board;
      output = named->output;
      // The callable gives the number already looked up. It captures by reference, which is enough
      // because commandFor() calls it before returning.
      command = commandFor(id, request, [&] { return static_cast<long long>(named->output); });
    } else {
      board = boardNamed(std::string(match.parameter(0)), ':');
      // The output is looked up only when commandFor() asks for it. Reading a board and setting
      // all its outputs do not ask, so their routes need no second parameter.
      command = commandFor(id, request,
                           [&] { return outputNamed(board, std::string(match.parameter(1))); });
    }
    // Set after commandFor(), whose result replaces the whole Command: an actor set earlier would
    // be lost.
    command.actor = actor;
    const Reply reply = id == RouteId::namedOutput ? Reply::output
                        : switches(id)             ? Reply::command
                                                   : Reply::board;
    // Copied for the reply, which is built on the board's worker.
    auto requestHead = std::make_shared<Request>(request.base());
    // The callback may run after this call has returned, so it holds copies of the strings and the
    // request's head and does not refer to `request` or `match`. It does hold `this`: the Api must
    // outlive the commands it has submitted.
    service_.submit(
        board, std::move(command),
        [this, route, method, requestHead, later, peer, reply, output](CommandResult result) {
          Response response;
          // handle() may have returned by the time this runs, so its guard does not help here. A
          // failure has to become a response, or the client would be left without an answer.
          try {
            response = boardReply(*requestHead, result, reply, output);
          } catch (const std::exception& error) {
            logLine(Severity::error, "failed to answer a request from " + peer + ": " +
                                         printable(error.what(), 300));
            response = errorResponse(http::status::internal_server_error, "internal_error",
                                     "mirdaned failed while answering this request; "
                                     "its log says why",
                                     requestHead->version());
          }
          fitToMethod(*requestHead, response);
          countRequest(route, method, response.result_int());
          // Comes last because it gives the response away: the body must be fitted to the method
          // and the status counted before.
          later(std::move(response));
        });
    // Returned with neither a reply nor the events flag set here: the answer comes through
    // `later`.
    return dispatch;
  } catch (const Refusal& refusal) {
    return answer(errorResponse(refusal.status, refusal.code, refusal.message, version));
  } catch (const CommandRefusal& refusal) {
    return answer(errorResponse(statusOf(refusal), refusal.code, refusal.message, version));
  }
}

std::string Api::metricsText() const {
  Gauges gauges;
  gauges.boardsPresent = static_cast<std::size_t>(service_.presentCount());
  gauges.eventSubscribers = service_.subscriberCount();
  gauges.openConnections = openConnections;
  // The qualifier is needed to reach the free function: inside the class the bare name finds this
  // method, which takes no arguments.
  return daemon::metricsText(requests_, service_.metrics(), gauges);
}

}  // namespace mirdane::daemon
