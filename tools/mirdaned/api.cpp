#include "api.h"

#include <array>
#include <cctype>
#include <exception>
#include <string_view>

#include "access_rules.h"
#include "command_model.h"
#include "embedded/openapi_json.h"
#include "embedded/panel_html.h"
#include "embedded/panel_policy.h"
#include "log_line.h"
#include "loopback.h"

namespace mirdane::daemon {
namespace {

using nlohmann::json;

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
  const auto byte = [&](std::size_t i) {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
  };
  const auto follows = [&](std::size_t i, unsigned low = 0x80, unsigned high = 0xbf) {
    return byte(i) >= low && byte(i) <= high;
  };
  const unsigned lead = byte(0);
  if (lead < 0x80) return 1;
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

Refusal badValue(const std::string& message) {
  return {http::status::bad_request, "invalid_value", message};
}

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

const json& member(const json& body, const char* name, const std::string& example) {
  const auto found = body.find(name);
  if (found == body.end()) {
    throw badValue(std::string(name) + " is missing: send " + example);
  }
  return *found;
}

// The status of a refusal the command model gives.
http::status statusOf(const CommandRefusal& refusal) {
  if (refusal.code == "no_such_board" || refusal.code == "no_such_output") {
    return http::status::not_found;
  }
  return http::status::bad_request;
}

Command commandFor(RouteId route, const Request& request, const common::BoardAddress& board,
                   const RouteMatch& match) {
  const auto output = [&] { return outputNamed(board, std::string(match.parameter(1))); };
  switch (route) {
    case RouteId::board:
      return Command::read();
    case RouteId::setAll: {
      return setAllOf(parseBody(request));
    }
    case RouteId::setOne: {
      const long long number = output();  // a bad output is named before a bad body
      const json body = parseBody(request);
      return setOneOf(number, member(body, "on", "{\"on\": true} or {\"on\": false}"));
    }
    case RouteId::toggle:
      return Command::toggle(output());
    case RouteId::pulse: {
      const long long number = output();
      const std::string range = "(1 to " + std::to_string(kMaxPulseMilliseconds) + ")";
      const json body = parseBody(request);
      return pulseOf(number, member(body, "ms", "{\"ms\": 500} " + range));
    }
    default:
      return Command::read();
  }
}

http::status statusOf(Outcome outcome) {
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

void setSecurityHeaders(http::response_header<>& head) {
  head.set("X-Frame-Options", "DENY");
  head.set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
  head.set("X-Content-Type-Options", "nosniff");
  head.set("Referrer-Policy", "no-referrer");
}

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
      length = length == 0 ? 1 : length;
      for (std::size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[at + i]);
        piece += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
      }
    } else {
      piece = text.substr(at, length);
    }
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

Response Api::boardReply(const Request& request, const CommandResult& result) const {
  if (result.outcome != Outcome::ok) {
    return errorResponse(statusOf(result.outcome), outcomeCode(result.outcome), result.message,
                         request.version());
  }
  // The board's text as it was made at its change.
  return textResponse(http::status::ok, boardJsonText(result.board) + "\n", "application/json",
                      request.version());
}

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
  countRequest(kUnmatched, std::string(request.method_string()), 500);
  return failed;
}

Api::Dispatch Api::answered(const Request& request, const std::string& route, Response response) {
  fitToMethod(request, response);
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
  const std::string_view path = target.substr(0, target.find('?'));
  const RouteMatch match = matchRoute(method, path);
  const std::string route = match.route != nullptr ? match.route->pattern : kUnmatched;
  const bool needsToken = match.route != nullptr && match.route->needsToken;
  if (auto refusal = accessRefusal(request, token_, needsToken, peer)) {
    return answered(request, route, std::move(*refusal));
  }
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
  return dispatch(match, request, peer, std::move(later));
}

// Each route's handler: the answers that need no board here, a board's command through the
// board service, answered on its worker.
Api::Dispatch Api::dispatch(const RouteMatch& match, const Request& request,
                            const std::string& peer, std::function<void(Response)> later) {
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
      panel.set("Content-Security-Policy", std::string(embedded::panelPolicy));
      return answer(std::move(panel));
    }
    case RouteId::openapi:
      return answer(textResponse(http::status::ok, std::string(embedded::openapiJson),
                                 "application/json", version));
    case RouteId::health: {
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
      countRequest(route, method, 200);
      dispatch.events = true;
      return dispatch;
    default:
      break;
  }
  try {
    const common::BoardAddress board = boardNamed(std::string(match.parameter(0)), ':');
    Command command = commandFor(match.route->id, request, board, match);
    // Copied for the reply, which is built on the board's worker.
    auto requestHead = std::make_shared<Request>(request.base());
    service_.submit(board, std::move(command),
                    [this, route, method, requestHead, later, peer](CommandResult result) {
                      Response response;
                      try {
                        response = boardReply(*requestHead, result);
                      } catch (const std::exception& error) {
                        logLine(Severity::error, "failed to answer a request from " + peer + ": " +
                                                     printable(error.what(), 300));
                        response =
                            errorResponse(http::status::internal_server_error, "internal_error",
                                          "mirdaned failed while answering this request; "
                                          "its log says why",
                                          requestHead->version());
                      }
                      fitToMethod(*requestHead, response);
                      countRequest(route, method, response.result_int());
                      later(std::move(response));
                    });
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
  return daemon::metricsText(requests_, service_.metrics(), gauges);
}

}  // namespace mirdane::daemon
