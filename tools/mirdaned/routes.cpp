#include "routes.h"

#include <cstdint>

namespace mirdane::daemon {
namespace {

// The segments of a path, one at a time, as views ("/a/b" is "", "a", "b").
class Segments {
 public:
  explicit Segments(std::string_view path) : rest_(path) {}

  // False when there are no more.
  bool next(std::string_view& segment) {
    if (done_) return false;
    const std::size_t slash = rest_.find('/');
    if (slash == std::string_view::npos) {
      segment = rest_;
      done_ = true;
    } else {
      segment = rest_.substr(0, slash);
      rest_.remove_prefix(slash + 1);
    }
    return true;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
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

// True when `path` has the pattern's shape; `raw` then holds the placeholders' segments.
bool matches(std::string_view pattern, std::string_view path,
             std::array<std::string_view, kMaxRouteParameters>& raw, std::size_t& count) {
  Segments wanted(pattern);
  Segments given(path);
  std::string_view want;
  std::string_view got;
  std::size_t found = 0;
  while (true) {
    const bool hasWanted = wanted.next(want);
    const bool hasGiven = given.next(got);
    if (!hasWanted || !hasGiven) {
      if (hasWanted != hasGiven) return false;
      count = found;
      return true;
    }
    if (!want.empty() && want.front() == '{') {
      if (got.empty() || found == raw.size()) return false;
      raw[found++] = got;
    } else if (want != got) {
      return false;
    }
  }
}

// The methods a route's method adds to an Allow field, in the order the field lists them.
constexpr std::array<const char*, 3> kMethods = {"GET", "PUT", "POST"};

std::uint32_t methodBit(std::string_view method) {
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    if (method == kMethods[i]) return std::uint32_t{1} << i;
  }
  return 0;
}

// The methods of a set (bit i: kMethods[i]) as an Allow field lists them; made once for every
// set, so a match only looks its text up.
std::string_view allowedText(std::uint32_t methods) {
  static const std::array<std::string, std::size_t{1} << kMethods.size()> texts = [] {
    std::array<std::string, std::size_t{1} << kMethods.size()> all;
    for (std::size_t set = 0; set < all.size(); ++set) {
      for (std::size_t i = 0; i < kMethods.size(); ++i) {
        if ((set & (std::size_t{1} << i)) == 0) continue;
        if (!all[set].empty()) all[set] += ", ";
        all[set] += kMethods[i];
        if (std::string_view(kMethods[i]) == "GET") all[set] += ", HEAD";
      }
    }
    return all;
  }();
  return texts[methods];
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
      {RouteId::namedOutput, "GET", "/api/v1/outputs/{name}", true},
      {RouteId::setNamed, "PUT", "/api/v1/outputs/{name}", true},
      {RouteId::toggleNamed, "POST", "/api/v1/outputs/{name}/toggle", true},
      {RouteId::pulseNamed, "POST", "/api/v1/outputs/{name}/pulse", true},
      {RouteId::audit, "GET", "/api/v1/audit", true},
  };
  return routes;
}

RouteMatch matchRoute(std::string_view method, std::string_view path) {
  RouteMatch match;
  // HEAD is GET without the body, on every GET route.
  const std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
  const std::vector<Route>& table = routeTable();
  std::uint32_t methods = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Route& route = table[i];
    std::array<std::string_view, kMaxRouteParameters> raw;
    std::size_t count = 0;
    if (!matches(route.pattern, path, raw, count)) continue;
    methods |= methodBit(route.method);
    if (route.method == wanted) {
      match.route = &route;
      match.raw = raw;
      match.parameterCount = count;
    }
  }
  match.pathKnown = methods != 0;
  match.allowed = allowedText(methods);
  for (std::size_t i = 0; i < match.parameterCount; ++i) {
    // Decoded only when it has something to decode.
    if (match.raw[i].find('%') == std::string_view::npos) continue;
    match.decoded[i] = true;
    match.decodedText[i] = percentDecoded(match.raw[i]);
  }
  return match;
}

}  // namespace mirdane::daemon
