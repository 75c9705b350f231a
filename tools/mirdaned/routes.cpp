#include "routes.h"

namespace mirdane::daemon {
namespace {

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    parts.push_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 &&
        hexDigit(text[i + 2]) >= 0) {
      decoded += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// The placeholders' values when `path` has the pattern's shape.
bool matches(std::string_view pattern, const std::vector<std::string_view>& path,
             std::vector<std::string>& parameters) {
  const std::vector<std::string_view> wanted = segments(pattern);
  if (wanted.size() != path.size()) return false;
  std::vector<std::string> values;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (!wanted[i].empty() && wanted[i].front() == '{') {
      if (path[i].empty()) return false;
      values.push_back(percentDecoded(path[i]));
    } else if (wanted[i] != path[i]) {
      return false;
    }
  }
  parameters = std::move(values);
  return true;
}

}  // namespace

const std::vector<Route>& routeTable() {
  static const std::vector<Route> routes = {
      {RouteId::panel, "GET", "/", false},
      {RouteId::health, "GET", "/api/v1/health", false},
      {RouteId::openapi, "GET", "/api/v1/openapi.json", false},
      {RouteId::metrics, "GET", "/metrics", true},
      {RouteId::boards, "GET", "/api/v1/boards", true},
      {RouteId::board, "GET", "/api/v1/boards/{address}", true},
      {RouteId::setAll, "PUT", "/api/v1/boards/{address}/outputs", true},
      {RouteId::setOne, "PUT", "/api/v1/boards/{address}/outputs/{output}", true},
      {RouteId::toggle, "POST", "/api/v1/boards/{address}/outputs/{output}/toggle", true},
      {RouteId::pulse, "POST", "/api/v1/boards/{address}/outputs/{output}/pulse", true},
      {RouteId::events, "GET", "/api/v1/events", true},
  };
  return routes;
}

RouteMatch matchRoute(std::string_view method, std::string_view path) {
  RouteMatch match;
  const std::vector<std::string_view> parts = segments(path);
  // HEAD is GET without the body, on every GET route.
  const std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
  for (const Route& route : routeTable()) {
    std::vector<std::string> parameters;
    if (!matches(route.pattern, parts, parameters)) continue;
    match.pathKnown = true;
    if (!match.allowed.empty()) match.allowed += ", ";
    match.allowed += route.method;
    if (std::string_view(route.method) == "GET") match.allowed += ", HEAD";
    if (route.method == wanted) {
      match.route = &route;
      match.parameters = std::move(parameters);
    }
  }
  return match;
}

}  // namespace mirdane::daemon
