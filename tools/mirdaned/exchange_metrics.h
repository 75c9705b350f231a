// Counts of the calls mirdaned makes to the boards through the five functions, and how long they
// took, kept with atomics so that board workers record them without a lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace mirdane::daemon {

// The histogram's upper bounds in seconds (Prometheus "le" buckets, +Inf beyond the last).
constexpr std::array<double, 12> kExchangeBuckets = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                     0.01,   0.025,   0.05,   0.1,   0.5,    1.0};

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

}  // namespace mirdane::daemon
