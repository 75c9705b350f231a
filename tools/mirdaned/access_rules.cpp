#include "access_rules.h"

#include <cctype>
#include <string_view>

#include "api.h"
#include "log_line.h"
#include "loopback.h"

namespace mirdane::daemon {
namespace {

// The token of "Authorization: Bearer TOKEN", or "" when there is none.
std::string_view bearerToken(const Request& request) {
  const auto field = request.find(http::field::authorization);
  if (field == request.end()) return {};
  const std::string_view value(field->value().data(), field->value().size());
  constexpr std::string_view scheme = "Bearer ";
  if (value.size() <= scheme.size()) return {};
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) !=
        std::tolower(static_cast<unsigned char>(scheme[i]))) {
      return {};
    }
  }
  return value.substr(scheme.size());
}

std::string fieldOf(const Request& request, http::field name) {
  const auto found = request.find(name);
  return found == request.end() ? std::string() : std::string(found->value());
}

// The holder of the token the request carries, or the refusal of a request that carries none
// of them.
Access authenticated(const Request& request, const AccessToken& token, const std::string& peer) {
  Access access;
  if (!token.required()) return access;
  const std::string_view presented = bearerToken(request);
  if (!presented.empty()) access.holder = token.holderOf(presented);
  if (access.holder) return access;
  const bool missing = presented.empty();
  // Never the token sent, nor which token it resembles.
  logLine(Severity::warning,
          "refused a request from " + peer + ": " + (missing ? "no token" : "wrong token"));
  Response response = errorResponse(
      http::status::unauthorized, "unauthorized",
      missing ? "this request needs the token: send the header Authorization: Bearer TOKEN"
      : token.names().size() == 1 ? "the token sent is not the one in mirdaned's token file"
                                  : "the token sent is none of those in mirdaned's token files",
      request.version());
  response.set(http::field::www_authenticate, "Bearer");
  access.refusal = std::move(response);
  return access;
}

}  // namespace

Access accessOf(const Request& request, const AccessToken& token, bool needsToken,
                const std::string& peer) {
  Access access;
  // A web page in the user's browser may address this daemon (through a name it points at
  // 127.0.0.1, or by a form sent across sites): refused, as a browser tells by these headers.
  const std::string host = fieldOf(request, http::field::host);
  if (!token.required() && !namesLoopbackHost(host)) {
    access.refusal = errorResponse(http::status::forbidden, "forbidden_host",
                                   "the request is addressed to '" + printable(host) +
                                       "'; without a token file mirdaned answers only requests "
                                       "addressed to 127.0.0.1, ::1 or localhost",
                                   request.version());
    return access;
  }
  const std::string origin = fieldOf(request, http::field::origin);
  if (!origin.empty() && origin != "http://" + host && origin != "https://" + host) {
    access.refusal = errorResponse(http::status::forbidden, "cross_origin",
                                   "a request from the web page at " + printable(origin) +
                                       " is refused: only mirdaned's own panel may use the API "
                                       "from a browser",
                                   request.version());
    return access;
  }
  if (needsToken) return authenticated(request, token, peer);
  // A public route: who it is matters only to what it shows.
  const std::string_view presented = bearerToken(request);
  if (!presented.empty()) access.holder = token.holderOf(presented);
  return access;
}

std::optional<Response> accessRefusal(const Request& request, const AccessToken& token,
                                      bool needsToken, const std::string& peer) {
  return accessOf(request, token, needsToken, peer).refusal;
}

bool carriesToken(const Request& request, const AccessToken& token) {
  if (!token.required()) return true;
  const std::string_view presented = bearerToken(request);
  return !presented.empty() && token.holderOf(presented) != nullptr;
}

}  // namespace mirdane::daemon
