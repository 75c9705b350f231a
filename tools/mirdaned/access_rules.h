// Who may use the API: the rules every request meets before its route answers. Without a token
// file only requests addressed to a loopback name are taken (a web page may make a browser send
// one through a name it points at 127.0.0.1); a request from a web page of another origin is
// refused; a route that needs the token is answered only to a request that carries it.
#pragma once

#include <boost/beast/http.hpp>
#include <optional>
#include <string>

#include "access_token.h"

namespace mirdane::daemon {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Nothing when the request may go on to its route, else the refusal to send (403 or 401; a
// refused token is logged, naming `peer`). `needsToken` is the matched route's: a path no route
// takes is refused by the routing, not here.
std::optional<Response> accessRefusal(const Request& request, const AccessToken& token,
                                      bool needsToken, const std::string& peer);

// The same, and who the request comes from when it may go on.
struct Access {
  std::optional<Response> refusal;
  // The holder of the token it carries; null without tokens, or on a route that needs none and
  // a request that carries none.
  std::shared_ptr<const TokenHolder> holder;
};
Access accessOf(const Request& request, const AccessToken& token, bool needsToken,
                const std::string& peer);

// True when the request may see what only token holders see: no token file is in use, or it
// carries the token. Logs nothing (a public route asks it to decide what to show, not to refuse).
bool carriesToken(const Request& request, const AccessToken& token);

}  // namespace mirdane::daemon
