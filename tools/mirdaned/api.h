// The HTTP/JSON API: turns a request into board-service calls and their results into JSON
// replies. It knows nothing of connections: the server hands it parsed requests and sends what it
// answers (see http_server.h); the event stream is its own (event_stream.h).
#pragma once

#include <atomic>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "access_token.h"
#include "board_json.h"
#include "board_service.h"
#include "metrics.h"
#include "routes.h"

namespace mirdane::daemon {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// {"error": {"code": ..., "message": ...}} with the status.
Response errorResponse(http::status status, const std::string& code, const std::string& message,
                       unsigned version = 11);

// The headers every answer carries, so that no other site may frame a page of this daemon and no
// browser reads an answer as another type than the one sent.
void setSecurityHeaders(http::response_header<>& head);

// Text a client sent, fit to quote in a message: every byte that is not part of valid UTF-8, and
// every control character, shown as \xHH; cut to `limit` bytes (then ending in "...").
std::string printable(std::string_view text, std::size_t limit = 100);

class Api {
 public:
  // `token` (and the audit log, when set) must outlive the Api.
  Api(BoardService& service, const AccessToken& token);

  // Where GET /api/v1/audit reads the records from; null (the default): it answers none.
  void setAuditLog(const AuditLog* audit) { audit_ = audit; }

  // What the server does with a request: answer it (`reply` set) or open the event stream.
  struct Dispatch {
    bool events = false;
    std::optional<Response> reply;  // set now; when neither, the answer comes through `later`
  };
  // Answers the request, now (in the returned Dispatch) or later through `later`, which may be
  // called from a board's worker thread. `peer` is the client's address, for the log. Never
  // throws: a failure while answering is a 500 answer.
  Dispatch handle(const Request& request, const std::string& peer,
                  std::function<void(Response)> later);

  // Counts an answer sent (every answer passes here or through requests() once, the event
  // stream's and the server's own refusals too); see RequestCounts.
  void countRequest(const std::string& route, const std::string& method, unsigned status);
  // The request counts, which the server writes its own refusals into.
  RequestCounts& requests() { return requests_; }

  // The Prometheus text format.
  std::string metricsText() const;

  // The server's open connections, for the metrics; set by the server's owner.
  std::function<std::size_t()> openConnections;
  // What to tell a person when no board is present (board_advice.h), for the health answer;
  // set by the server's owner. Unset, or "", the answer's advice is null.
  std::function<std::string()> noBoardAdvice;

 private:
  Dispatch respond(const Request& request, const std::string& peer,
                   std::function<void(Response)> later);
  Dispatch dispatch(const RouteMatch& match, const Request& request, const std::string& peer,
                    const Actor& actor, std::function<void(Response)> later);
  // The answer given now: fitted to the method (HEAD) and counted.
  Dispatch answered(const Request& request, const std::string& route, Response response);
  // What a board's command is answered with.
  enum class Reply {
    board,    // the board object
    command,  // the board object with the outputs an interlock switched off
    output,   // one output's object
  };
  Response boardReply(const Request& request, const CommandResult& result, Reply reply,
                      int output) const;
  Response auditReply(const Request& request) const;

  BoardService& service_;
  const AccessToken& token_;
  const AuditLog* audit_ = nullptr;
  RequestCounts requests_;
};

}  // namespace mirdane::daemon
