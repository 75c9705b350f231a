// The routes mirdaned serves, as one table: the server dispatches through it, and the API
// document (openapi.json) is checked against it.
#pragma once

#include <array>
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
  events,
  namedOutput,  // the output a name reaches: read, switched, toggled, pulsed
  setNamed,
  toggleNamed,
  pulseNamed,
  audit
};

struct Route {
  RouteId id;
  const char* method;   // HEAD is implied by GET, not listed
  const char* pattern;  // "{address}", "{output}" and "{name}" stand for one path segment each
  bool needsToken;      // when a token file is in use
};

const std::vector<Route>& routeTable();

// The most placeholders a route has.
constexpr std::size_t kMaxRouteParameters = 2;

// Allocates nothing unless a placeholder's segment is percent-encoded: the parameters are views
// of the path (which must outlive the match), `allowed` a text kept for the program's life.
struct RouteMatch {
  const Route* route = nullptr;  // nullptr: no route for this method (or path); HEAD gets the
                                 // path's GET route
  bool pathKnown = false;        // some route has this path
  std::string_view allowed;      // the methods the path has, "GET, HEAD, PUT"
  std::size_t parameterCount = 0;

  // The placeholder's segment, percent-decoded; i < parameterCount.
  std::string_view parameter(std::size_t i) const {
    return decoded[i] ? std::string_view(decodedText[i]) : raw[i];
  }

  std::array<std::string_view, kMaxRouteParameters> raw;  // as sent
  std::array<bool, kMaxRouteParameters> decoded{};        // the text is in decodedText
  std::array<std::string, kMaxRouteParameters> decodedText;
};

// `path` without the query.
RouteMatch matchRoute(std::string_view method, std::string_view path);

}  // namespace mirdane::daemon
