// The routes mirdaned serves, as one table: the server dispatches through it, and the API
// document (openapi.json) is checked against it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirdane::daemon {

enum class RouteId {
  panel,
  health,
  openapi,
  metrics,
  boards,
  board,
  setAll,
  setOne,
  toggle,
  pulse,
  events
};

struct Route {
  RouteId id;
  const char* method;   // HEAD is implied by GET, not listed
  const char* pattern;  // "{address}" and "{output}" stand for one path segment each
  bool needsToken;      // when a token file is in use
};

const std::vector<Route>& routeTable();

struct RouteMatch {
  const Route* route = nullptr;         // nullptr: no route for this method (or path); HEAD
                                        // gets the path's GET route
  bool pathKnown = false;               // some route has this path
  std::string allowed;                  // the methods the path has, "GET, HEAD, PUT"
  std::vector<std::string> parameters;  // the placeholders' segments, percent-decoded
};

// `path` without the query.
RouteMatch matchRoute(std::string_view method, std::string_view path);

}  // namespace mirdane::daemon
