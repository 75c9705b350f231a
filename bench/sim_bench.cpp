// What a command costs on the simulated platform, against the number of interfaces it lists: the
// simulator is what the tests, the fuzzer and the command-line program run on.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench_counters.h"
#include "board/slot_table.h"
#include "mirdane.h"
#include "platform/sim/sim_world.h"

namespace {

namespace sim = mirdane::sim;

void simulatedWriteRelayOutput(benchmark::State& state) {
  const auto foreignCount = static_cast<int>(state.range(0));
  sim::reset();
  for (int k = 0; k < foreignCount; ++k) {
    sim::Interface foreign;
    foreign.hardwareIds = sim::multiString({u"HID\\VID_046D&PID_C52B&REV_1211"});
    const std::string number = std::to_string(k);
    foreign.path = u"\\\\?\\hid#vid_046d&pid_c52b#foreign&" +
                   std::u16string(number.begin(), number.end()) + u"#{4d1e55b2}";
    sim::addInterface(foreign);
  }
  sim::addDemoBoard(0, 1);
  mirdane::attachProcess();
  const MirdaneHandle handle = openMirdane(nullptr, 0, 1);
  if (handle == nullptr) {
    state.SkipWithError("openMirdane found no simulated board");
    return;
  }
  std::uint8_t on = 0;
  const mirdane::bench::AllocationsPerCall allocations;
  for (auto _ : state) {
    on ^= 1;
    if (writeRelayOutput(handle, 0, 1, 3, on) != 0) {
      state.SkipWithError("writeRelayOutput failed");
      break;
    }
  }
  allocations.report(state);
  closeMirdane(handle, 0, 1);
  mirdane::detachProcess();
  sim::reset();
}
BENCHMARK(simulatedWriteRelayOutput)
    ->Name("simulated writeRelayOutput/foreign interfaces")
    ->Arg(0)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
