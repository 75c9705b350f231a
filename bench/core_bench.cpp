// The library's own cost: the five functions over the lean platform, which answers from buffers,
// and how openMirdane's scan grows with the interfaces listed before the board.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "bench_counters.h"
#include "board/slot_table.h"
#include "lean_platform.h"
#include "mirdane.h"

namespace {

using mirdane::bench::AllocationsPerCall;
using mirdane::bench::setLeanInterfaces;

// Series 0, board 1: the lean platform's board.
constexpr int32_t kSeries = 0;
constexpr int32_t kBoard = 1;

// Opens the board on a listing of `foreignCount` other interfaces before it; nullptr (and the
// benchmark skipped) when it does not open.
MirdaneHandle openLeanBoard(benchmark::State& state, std::uint32_t foreignCount) {
  setLeanInterfaces(foreignCount);
  const MirdaneHandle handle = openMirdane(nullptr, kSeries, kBoard);
  if (handle == nullptr) state.SkipWithError("openMirdane found no board");
  return handle;
}

// Times `call` on the board opened behind `foreignCount` other interfaces. `call(handle)` says
// whether the call did what it should; the benchmark stops with `failure` when it did not.
template <typename Call>
void timeOnOpenBoard(benchmark::State& state, std::uint32_t foreignCount, const char* failure,
                     Call call) {
  const MirdaneHandle handle = openLeanBoard(state, foreignCount);
  if (handle == nullptr) return;
  const AllocationsPerCall allocations;
  for (auto _ : state) {
    if (!call(handle)) {
      state.SkipWithError(failure);
      break;
    }
  }
  allocations.report(state);
  closeMirdane(handle, kSeries, kBoard);
}

void writeRelayOutputCall(benchmark::State& state) {
  std::uint8_t on = 0;
  timeOnOpenBoard(state, 0, "writeRelayOutput failed", [&](MirdaneHandle handle) {
    on ^= 1;
    return writeRelayOutput(handle, kSeries, kBoard, 3, on) == 0;
  });
}
BENCHMARK(writeRelayOutputCall)->Name("writeRelayOutput");

void writeRelayOutputAllCall(benchmark::State& state) {
  std::uint8_t values[5] = {1, 0, 1, 0, 1};
  timeOnOpenBoard(state, 0, "writeRelayOutputAll failed", [&](MirdaneHandle handle) {
    return writeRelayOutputAll(handle, kSeries, kBoard, values, 5) == 0;
  });
}
BENCHMARK(writeRelayOutputAllCall)->Name("writeRelayOutputAll");

void readRelayDataCall(benchmark::State& state) {
  std::uint8_t states[5] = {};
  timeOnOpenBoard(state, 0, "readRelayData failed", [&](MirdaneHandle handle) {
    const bool read = readRelayData(handle, kSeries, kBoard, states, 5) == 0;
    benchmark::DoNotOptimize(states);
    return read;
  });
}
BENCHMARK(readRelayDataCall)->Name("readRelayData");

// A closed board opened and closed again: scan, probe on a channel of its own, open the caller's
// channel, then close it.
void openThenCloseMirdane(benchmark::State& state) {
  setLeanInterfaces(0);
  const AllocationsPerCall allocations;
  for (auto _ : state) {
    const MirdaneHandle handle = openMirdane(nullptr, kSeries, kBoard);
    if (handle == nullptr || closeMirdane(handle, kSeries, kBoard) != 0) {
      state.SkipWithError("openMirdane or closeMirdane failed");
      break;
    }
  }
  allocations.report(state);
}
BENCHMARK(openThenCloseMirdane)->Name("openMirdane+closeMirdane/closed board");

// The board already open: the scan finds it and probes it through its own channel.
bool reopensOpenBoard(MirdaneHandle handle) {
  return openMirdane(nullptr, kSeries, kBoard) == handle;
}

void openMirdaneOpenBoard(benchmark::State& state) {
  timeOnOpenBoard(state, 0, "openMirdane did not return the open handle", reopensOpenBoard);
}
BENCHMARK(openMirdaneOpenBoard)->Name("openMirdane/open board");

// closeMirdane alone, timed by hand: each iteration opens the board untimed first.
void closeMirdaneCall(benchmark::State& state) {
  setLeanInterfaces(0);
  std::uint64_t allocationsInClose = 0;
  for (auto _ : state) {
    const MirdaneHandle handle = openMirdane(nullptr, kSeries, kBoard);
    const std::uint64_t before = mirdane::bench::allocationsSoFar();
    const auto start = std::chrono::steady_clock::now();
    const int32_t closed = closeMirdane(handle, kSeries, kBoard);
    const auto end = std::chrono::steady_clock::now();
    allocationsInClose += mirdane::bench::allocationsSoFar() - before;
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (handle == nullptr || closed != 0) {
      state.SkipWithError("openMirdane or closeMirdane failed");
      break;
    }
  }
  state.counters["allocs/call"] = benchmark::Counter(static_cast<double>(allocationsInClose),
                                                     benchmark::Counter::kAvgIterations);
}
BENCHMARK(closeMirdaneCall)->Name("closeMirdane")->UseManualTime();

// openMirdane on an open board behind 10 to 10,000 other interfaces: the whole listing is walked.
void openMirdaneScan(benchmark::State& state) {
  const auto foreignCount = static_cast<std::uint32_t>(state.range(0));
  timeOnOpenBoard(state, foreignCount, "openMirdane did not return the open handle",
                  reopensOpenBoard);
  mirdane::bench::reportPerInterface(state, foreignCount + 1);
}
BENCHMARK(openMirdaneScan)
    ->Name("openMirdane/foreign interfaces")
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000);

}  // namespace

int main(int argc, char** argv) {
  // What loading the library does on Windows.
  mirdane::attachProcess();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  mirdane::detachProcess();
  return 0;
}
