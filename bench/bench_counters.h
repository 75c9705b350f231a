// Counters the benchmarks add to Google Benchmark's output.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "allocation_counter.h"

namespace mirdane::bench {

// Taken just before a benchmark's timed loop; report() adds "allocs/call", the heap allocations
// per iteration of the loop.
class AllocationsPerCall {
 public:
  AllocationsPerCall() : start_(allocationsSoFar()) {}

  void report(benchmark::State& state) const {
    const std::uint64_t made = allocationsSoFar() - start_;
    state.counters["allocs/call"] =
        benchmark::Counter(static_cast<double>(made), benchmark::Counter::kAvgIterations);
  }

 private:
  std::uint64_t start_;
};

// "time/interface": the time of one iteration divided by the interfaces it walked.
inline void reportPerInterface(benchmark::State& state, std::uint32_t interfacesPerCall) {
  state.counters["time/interface"] = benchmark::Counter(
      static_cast<double>(interfacesPerCall),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace mirdane::bench
