/*
 * Turns counters kept in atomics into Prometheus text. An answered request becomes one index into
 * a flat array over route, method and status, and the rendering undoes that arithmetic to get the
 * labels back, so both directions depend on the same slot constants and on the order of the route
 * table. Board calls go into per-board counters and a histogram that are rendered separately.
 * Updates are relaxed and no lock covers a rendering, so one text can mix counts from slightly
 * different moments.
 */
#include "metrics.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "common/board_address.h"
#include "routes.h"

namespace mirdane::daemon {
namespace {

// The label values of the request counts: anything else counts as "other".
constexpr std::array<const char*, 9> kMethods = {"GET",   "HEAD",    "PUT",   "POST",   "DELETE",
                                                 "PATCH", "OPTIONS", "TRACE", "CONNECT"};
// A status's position is its slot: 404 has slot 4.
constexpr std::array<unsigned, 17> kStatuses = {200, 400, 401, 403, 404, 405, 408, 409, 411,
                                                413, 414, 417, 431, 500, 501, 503, 505};
// The extra slot past the table is "other", which makes 10 method slots and, below, 18 status
// slots.
constexpr std::size_t kMethodSlots = kMethods.size() + 1;
constexpr std::size_t kStatusSlots = kStatuses.size() + 1;

// The counts are sized with this once, so the route table must keep its length and order while a
// RequestCounts lives.
std::size_t routeSlots() { return routeTable().size() + 1; }

// Compares with the pattern's own text: a requested path that differs from its pattern gets the
// last slot, the unmatched one.
std::size_t routeSlot(const std::string& route) {
  const std::vector<Route>& routes = routeTable();
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (route == routes[i].pattern) return i;
  }
  return routes.size();
}

// A value not found gives values.size(), exactly the "other" slot.
template <typename Values, typename Value>
std::size_t slotOf(const Values& values, const Value& value) {
  std::size_t i = 0;
  while (i < values.size() && !(values[i] == value)) ++i;
  return i;
}

// The match is case-sensitive: "get" counts as "other".
std::size_t methodSlot(const std::string& method) {
  return slotOf(kMethods, std::string_view(method));
}

std::string_view methodLabel(std::size_t slot) {
  return slot < kMethods.size() ? kMethods[slot] : "other";
}

std::string statusLabel(std::size_t slot) {
  return slot < kStatuses.size() ? std::to_string(kStatuses[slot]) : "other";
}

// Prometheus reads JSON's number forms.
std::string number(double value) { return nlohmann::json(value).dump(); }

// The text format wants a metric's samples in one group, hence a separate pass over the boards for
// calls and for failures.
void appendExchanges(const ExchangeMetrics& metrics, std::string& text) {
  text += "# HELP mirdaned_board_exchanges_total Calls of the library's functions, by board.\n";
  text += "# TYPE mirdaned_board_exchanges_total counter\n";
  for (const common::BoardAddress& board : common::allBoardAddresses()) {
    text += "mirdaned_board_exchanges_total{board=\"" + common::addressText(board) + "\"} " +
            std::to_string(metrics.boards[common::boardIndex(board)].calls.load()) + "\n";
  }
  text +=
      "# HELP mirdaned_board_exchange_failures_total Calls of the library's functions that "
      "failed, by board.\n";
  text += "# TYPE mirdaned_board_exchange_failures_total counter\n";
  for (const common::BoardAddress& board : common::allBoardAddresses()) {
    text += "mirdaned_board_exchange_failures_total{board=\"" + common::addressText(board) +
            "\"} " + std::to_string(metrics.boards[common::boardIndex(board)].failures.load()) +
            "\n";
  }
  text += "# HELP mirdaned_board_exchange_seconds How long the library's functions took.\n";
  text += "# TYPE mirdaned_board_exchange_seconds histogram\n";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < metrics.buckets.size(); ++i) {
    // Bucket counts 3, 2, 0 come out as 3, 5, 5.
    cumulative += metrics.buckets[i].load();
    const std::string bound = i < kExchangeBuckets.size() ? number(kExchangeBuckets[i]) : "+Inf";
    text += "mirdaned_board_exchange_seconds_bucket{le=\"" + bound + "\"} " +
            std::to_string(cumulative) + "\n";
  }
  text += "mirdaned_board_exchange_seconds_sum " +
          number(static_cast<double>(metrics.totalNanoseconds.load()) / 1e9) + "\n";
  // Taken from the same loads as the +Inf bucket, so the two agree even if a call is recorded
  // during the rendering.
  text += "mirdaned_board_exchange_seconds_count " + std::to_string(cumulative) + "\n";
}

void appendGauge(const char* name, const char* help, std::size_t value, std::string& text) {
  text += std::string("# HELP ") + name + " " + help + "\n";
  text += std::string("# TYPE ") + name + " gauge\n";
  text += std::string(name) + " " + std::to_string(value) + "\n";
}

}  // namespace

// The board index is not checked: it must be below the size of boards.
void ExchangeMetrics::record(std::size_t board, bool failed, std::chrono::nanoseconds took) {
  boards[board].calls.fetch_add(1, std::memory_order_relaxed);
  if (failed) boards[board].failures.fetch_add(1, std::memory_order_relaxed);
  const double seconds = std::chrono::duration<double>(took).count();
  // Bounds are inclusive, as "le" demands: 0.6 ms passes 0.0005 and stops at index 3 (0.001),
  // while 2 s passes them all and lands in the +Inf bucket.
  std::size_t bucket = 0;
  while (bucket < kExchangeBuckets.size() && seconds > kExchangeBuckets[bucket]) ++bucket;
  buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  totalNanoseconds.fetch_add(static_cast<std::uint64_t>(took.count()), std::memory_order_relaxed);
}

RequestCounts::RequestCounts() : counts_(routeSlots() * kMethodSlots * kStatusSlots) {
  for (auto& count : counts_) count.store(0);
}

void RequestCounts::count(const std::string& route, const std::string& method, unsigned status) {
  // Status varies fastest, then method, then route: route 1, POST (3) and 404 (4) give (1 * 10 +
  // 3) * 18 + 4 = 238.
  const std::size_t slot = (routeSlot(route) * kMethodSlots + methodSlot(method)) * kStatusSlots +
                           slotOf(kStatuses, status);
  counts_[slot].fetch_add(1, std::memory_order_relaxed);
}

void RequestCounts::appendText(std::string& text) const {
  text +=
      "# HELP mirdaned_http_requests_total HTTP requests answered, by route, method and status.\n";
  text += "# TYPE mirdaned_http_requests_total counter\n";
  const std::vector<Route>& routes = routeTable();
  for (std::size_t slot = 0; slot < counts_.size(); ++slot) {
    const std::uint64_t count = counts_[slot].load(std::memory_order_relaxed);
    if (count == 0) continue;
    // The reverse of count(): 238 / 180 is route 1, 238 / 18 % 10 is method 3 and 238 % 18 is
    // status 4.
    const std::size_t route = slot / (kMethodSlots * kStatusSlots);
    const std::size_t method = slot / kStatusSlots % kMethodSlots;
    // Patterns are written unescaped, so a route's pattern must hold no quote, backslash or line
    // break.
    text += std::string("mirdaned_http_requests_total{route=\"") +
            (route < routes.size() ? routes[route].pattern : kUnmatchedRoute) + "\",method=\"" +
            std::string(methodLabel(method)) + "\",status=\"" + statusLabel(slot % kStatusSlots) +
            "\"} " + std::to_string(count) + "\n";
  }
}

std::string metricsText(const RequestCounts& requests, const ExchangeMetrics& exchanges,
                        const Gauges& gauges) {
  std::string text;
  requests.appendText(text);
  appendExchanges(exchanges, text);
  appendGauge("mirdaned_boards_present", "Boards that answer.", gauges.boardsPresent, text);
  appendGauge("mirdaned_event_subscribers", "Open event streams and other subscribers.",
              gauges.eventSubscribers, text);
  // Calling an empty std::function would throw std::bad_function_call.
  if (gauges.openConnections) {
    appendGauge("mirdaned_http_connections", "Open HTTP connections.", gauges.openConnections(),
                text);
  }
  return text;
}

}  // namespace mirdane::daemon
