// mirdaned's metrics: the counts the server, the API and the board service keep, each with
// atomics so that any thread records without a lock, and their rendering in the Prometheus text
// format. Every label set is fixed in size: what a client sends never makes the counts grow.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mirdane::daemon {

// The histogram's upper bounds in seconds (Prometheus "le" buckets, +Inf beyond the last).
constexpr std::array<double, 12> kExchangeBuckets = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                     0.01,   0.025,   0.05,   0.1,   0.5,    1.0};

// Counts of the calls mirdaned makes to the boards through the five functions, and how long they
// took; board workers record them.
struct ExchangeMetrics {
  struct PerBoard {
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> failures{0};
  };
  std::array<PerBoard, 10> boards;  // [common::boardIndex(address)]
  // Counts per bucket (not cumulative; the text format adds them up), the last one +Inf.
  std::array<std::atomic<std::uint64_t>, kExchangeBuckets.size() + 1> buckets{};
  std::atomic<std::uint64_t> totalNanoseconds{0};

  void record(std::size_t board, bool failed, std::chrono::nanoseconds took);
};

// The route name of an answer that matched no route (and of the server's own refusals).
constexpr const char* kUnmatchedRoute = "unmatched";

// HTTP answers sent, by route, method and status. The route is a pattern of the route table,
// else it counts as "unmatched"; a method not of HTTP's own counts as "other", a status the
// daemon does not send as "other".
class RequestCounts {
 public:
  RequestCounts();
  void count(const std::string& route, const std::string& method, unsigned status);
  // Appends the counter family, with the samples not zero.
  void appendText(std::string& text) const;

 private:
  std::vector<std::atomic<std::uint64_t>> counts_;
};

// What the gauges show, read when the metrics are asked for.
struct Gauges {
  std::size_t boardsPresent = 0;
  std::size_t eventSubscribers = 0;
  std::function<std::size_t()> openConnections;  // not shown when unset
};

// The whole text of /metrics.
std::string metricsText(const RequestCounts& requests, const ExchangeMetrics& exchanges,
                        const Gauges& gauges);

}  // namespace mirdane::daemon
