// The cost of one exchange on Linux through the real libmirdane.so, against a bare write, poll,
// read loop and against hidapi's hidraw backend, all on the same hidraw node faked under umockdev
// and answered by the same board simulator (tests/linux/fake_board.*), in one run. At the end the
// ratios of the medians are printed.
//
// Run it with libumockdev-preload.so.0 preloaded (scripts/bench-linux.sh does). Every wait in the
// loops is bounded by the library's own bound, so a board that stops answering fails the benchmark
// instead of hanging it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <hidapi.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_board.h"
#include "mirdane.h"

namespace {

using fake_hid::DeviceSpec;
using fake_hid::FakeBoard;

// Series 0, board 1, at /dev/hidraw4 behind four foreign devices that the scans pass over.
constexpr int32_t kSeries = 0;
constexpr int32_t kBoard = 1;
constexpr std::uint16_t kVendor = 0x6B4D;
constexpr std::uint16_t kProduct = 0x1A21;
constexpr unsigned kForeignDevices = 4;
constexpr unsigned kBoardNode = kForeignDevices;
constexpr int kWaitMilliseconds = 1000;

FakeBoard* gBoard = nullptr;

// Output 3 switched on or off: the request writeRelayOutput(handle, 0, 1, 3, on) sends, with its
// report ID 0 first and every unused byte 0xFF.
std::array<std::uint8_t, fake_hid::kRequestBytes> writeOneRequest(bool on) {
  std::array<std::uint8_t, fake_hid::kRequestBytes> request{};
  request.fill(0xFF);
  request[0] = 0x00;
  request[1] = 0x33;
  request[2] = 2;
  request[3] = on ? 0x01 : 0x00;
  return request;
}

bool isAccepted(const fake_hid::Reply& reply) { return reply[0] == 0x33 && reply[1] == 0x00; }

// --- One exchange on a channel kept open ----------------------------------------------------

// A bare exchange on `fd`: the request written, the reply awaited and read. With `drainFirst`, a
// poll that waits for nothing comes first, the call the library makes to find stale reports.
bool bareExchange(int fd, bool on, bool drainFirst) {
  const auto request = writeOneRequest(on);
  fake_hid::Reply reply{};
  pollfd watched{fd, POLLIN, 0};
  if (drainFirst && poll(&watched, 1, 0) != 0) return false;
  return write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()) &&
         poll(&watched, 1, kWaitMilliseconds) == 1 &&
         read(fd, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size()) &&
         isAccepted(reply);
}

void bareLoop(benchmark::State& state, bool drainFirst) {
  const int fd = open(gBoard->devicePath().c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("cannot open the board's node");
    return;
  }
  bool on = false;
  for (auto _ : state) {
    on = !on;
    if (!bareExchange(fd, on, drainFirst)) {
      state.SkipWithError("bare exchange failed");
      break;
    }
  }
  close(fd);
}
BENCHMARK_CAPTURE(bareLoop, plain, false)->Name("bare write+poll+read")->UseRealTime();
BENCHMARK_CAPTURE(bareLoop, drained, true)->Name("bare poll(0)+write+poll+read")->UseRealTime();

void libraryWriteRelayOutput(benchmark::State& state) {
  const MirdaneHandle handle = openMirdane(nullptr, kSeries, kBoard);
  if (handle == nullptr) {
    state.SkipWithError("openMirdane found no board");
    return;
  }
  std::uint8_t on = 0;
  for (auto _ : state) {
    on ^= 1;
    if (writeRelayOutput(handle, kSeries, kBoard, 3, on) != 0) {
      state.SkipWithError("writeRelayOutput failed");
      break;
    }
  }
  closeMirdane(handle, kSeries, kBoard);
}
BENCHMARK(libraryWriteRelayOutput)->Name("writeRelayOutput")->UseRealTime();

// writeRelayOutput and a bare exchange in turn, each timed on its own, so that both meet the same
// load on the machine; the repetitions' ratios vary far less than separate loops' times do.
void libraryAndBareInTurn(benchmark::State& state, bool drainFirst) {
  const MirdaneHandle handle = openMirdane(nullptr, kSeries, kBoard);
  const int fd = open(gBoard->devicePath().c_str(), O_RDWR | O_CLOEXEC);
  if (handle == nullptr || fd < 0) {
    state.SkipWithError("cannot open the board");
  } else {
    using Clock = std::chrono::steady_clock;
    Clock::duration library{};
    Clock::duration bare{};
    std::uint8_t on = 0;
    for (auto _ : state) {
      on ^= 1;
      const Clock::time_point start = Clock::now();
      const bool libraryDone = writeRelayOutput(handle, kSeries, kBoard, 3, on) == 0;
      const Clock::time_point middle = Clock::now();
      const bool bareDone = bareExchange(fd, on != 0, drainFirst);
      bare += Clock::now() - middle;
      library += middle - start;
      if (!libraryDone || !bareDone) {
        state.SkipWithError("an exchange failed");
        break;
      }
    }
    const auto nanoseconds = [](Clock::duration time) {
      return static_cast<double>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(time).count());
    };
    state.counters["library_ns"] =
        benchmark::Counter(nanoseconds(library), benchmark::Counter::kAvgIterations);
    state.counters["bare_ns"] =
        benchmark::Counter(nanoseconds(bare), benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = nanoseconds(library) / nanoseconds(bare);
  }
  if (fd >= 0) close(fd);
  if (handle != nullptr) closeMirdane(handle, kSeries, kBoard);
}
BENCHMARK_CAPTURE(libraryAndBareInTurn, plain, false)
    ->Name("writeRelayOutput, bare write+poll+read in turn")
    ->UseRealTime();
BENCHMARK_CAPTURE(libraryAndBareInTurn, drained, true)
    ->Name("writeRelayOutput, bare poll(0)+write+poll+read in turn")
    ->UseRealTime();

// hid_write then hid_read_timeout: 0 or a report ID first, as the library writes it.
bool hidapiExchange(hid_device* device, bool on) {
  const auto request = writeOneRequest(on);
  fake_hid::Reply reply{};
  return hid_write(device, request.data(), request.size()) == static_cast<int>(request.size()) &&
         hid_read_timeout(device, reply.data(), reply.size(), kWaitMilliseconds) ==
             static_cast<int>(reply.size()) &&
         isAccepted(reply);
}

void hidapiWriteRead(benchmark::State& state) {
  hid_device* const device = hid_open_path(gBoard->devicePath().c_str());
  if (device == nullptr) {
    state.SkipWithError("hid_open_path failed");
    return;
  }
  bool on = false;
  for (auto _ : state) {
    on = !on;
    if (!hidapiExchange(device, on)) {
      state.SkipWithError("hidapi exchange failed");
      break;
    }
  }
  hid_close(device);
}
BENCHMARK(hidapiWriteRead)->Name("hidapi write+read_timeout")->UseRealTime();

// --- What a host does that opens the board for each exchange --------------------------------

void hidapiOpenWriteReadClose(benchmark::State& state) {
  bool on = false;
  for (auto _ : state) {
    on = !on;
    hid_device* const device = hid_open_path(gBoard->devicePath().c_str());
    const bool exchanged = device != nullptr && hidapiExchange(device, on);
    if (device != nullptr) hid_close(device);
    if (!exchanged) {
      state.SkipWithError("hid_open_path or the exchange failed");
      break;
    }
  }
}
BENCHMARK(hidapiOpenWriteReadClose)
    ->Name("hidapi open_path+write+read_timeout+close")
    ->UseRealTime();

// --- Finding and opening the board ----------------------------------------------------------

// A closed board: the scan, the probe exchange on a channel of its own, the caller's channel.
void libraryOpenClose(benchmark::State& state) {
  for (auto _ : state) {
    const MirdaneHandle handle = openMirdane(nullptr, kSeries, kBoard);
    if (handle == nullptr || closeMirdane(handle, kSeries, kBoard) != 0) {
      state.SkipWithError("openMirdane or closeMirdane failed");
      break;
    }
  }
}
BENCHMARK(libraryOpenClose)->Name("openMirdane+closeMirdane")->UseRealTime();

// The enumeration filtered to the board's vendor and product, then the first match opened.
void hidapiEnumerateOpen(benchmark::State& state) {
  for (auto _ : state) {
    hid_device_info* const found = hid_enumerate(kVendor, kProduct);
    hid_device* const device = found != nullptr ? hid_open_path(found->path) : nullptr;
    hid_free_enumeration(found);
    if (device == nullptr) {
      state.SkipWithError("hid_enumerate found no board, or hid_open_path failed");
      break;
    }
    hid_close(device);
  }
}
BENCHMARK(hidapiEnumerateOpen)->Name("hidapi enumerate+open_path+close")->UseRealTime();

// --- Ratios ---------------------------------------------------------------------------------

// Real time (the whole exchange, both sides' waits included) and the calling thread's CPU time.
struct Times {
  double real = -1;
  double cpu = -1;
  double ratio = -1;  // the "ratio" counter of a benchmark that times two loops in turn
};

double medianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The console's output as usual, and each benchmark's medians kept for the ratios: the "median"
// aggregate of its repetitions, or the medians of its runs when there are no aggregates.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) {
        failed_ = true;
        continue;
      }
      const auto ratio = run.counters.find("ratio");
      const Times times{run.GetAdjustedRealTime(), run.GetAdjustedCPUTime(),
                        ratio != run.counters.end() ? ratio->second.value : -1};
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[name] = times;
      } else if (run.run_type == Run::RT_Iteration) {
        runs_[name].push_back(times);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // A benchmark's medians; negative when it did not run.
  Times median(const std::string& name) const {
    if (const auto found = medians_.find(name); found != medians_.end()) return found->second;
    const auto found = runs_.find(name);
    if (found == runs_.end() || found->second.empty()) return {};
    std::vector<double> real, cpu, ratio;
    for (const Times& times : found->second) {
      real.push_back(times.real);
      cpu.push_back(times.cpu);
      ratio.push_back(times.ratio);
    }
    return {medianOf(real), medianOf(cpu), medianOf(ratio)};
  }

  // Prints `of` over `against`, or nothing when either did not run (filtered out or failed).
  void printRatio(const std::string& of, const std::string& against, const char* target) const {
    const Times numerator = median(of);
    const Times denominator = median(against);
    if (numerator.real <= 0 || denominator.real <= 0) return;
    std::printf("%-26s / %-42s  real %.3f  cpu %.3f", of.c_str(), against.c_str(),
                numerator.real / denominator.real, numerator.cpu / denominator.cpu);
    if (*target != '\0') std::printf("  (target %s)", target);
    std::printf("\n");
  }

  // Prints the median of the ratios of a benchmark that times two loops in turn.
  void printRatioInTurn(const std::string& name, const char* target) const {
    const Times times = median(name);
    if (times.ratio <= 0) return;
    std::printf("%-69s  %.3f", name.c_str(), times.ratio);
    if (*target != '\0') std::printf("  (target %s)", target);
    std::printf("\n");
  }

  // Whether a benchmark stopped with an error.
  bool failed() const { return failed_; }

 private:
  std::map<std::string, Times> medians_;
  std::map<std::string, std::vector<Times>> runs_;
  bool failed_ = false;
};

// Whether hidapi's enumeration, through libudev, sees the faked devices, and what its filter finds.
void printWhatHidapiLists() {
  int listed = 0;
  hid_device_info* const all = hid_enumerate(0, 0);
  for (const hid_device_info* device = all; device != nullptr; device = device->next) ++listed;
  hid_free_enumeration(all);
  hid_device_info* const boards = hid_enumerate(kVendor, kProduct);
  std::printf("hid_enumerate lists %d hidraw devices; filtered by %04x:%04x: %s\n", listed, kVendor,
              kProduct, boards != nullptr ? boards->path : "none");
  hid_free_enumeration(boards);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Read the machine's processors before the testbed stands in for /sys.
  benchmark::CPUInfo::Get();
  if (!fake_hid::startTestbed()) return 1;

  std::vector<std::unique_ptr<FakeBoard>> foreign;
  for (unsigned node = 0; node < kForeignDevices; ++node) {
    DeviceSpec spec;
    spec.node = node;
    spec.vendor = 0x046D;
    spec.product = 0xC52B;
    foreign.push_back(std::make_unique<FakeBoard>(spec, 0));
    foreign.back()->setKeepingRequests(false);
  }
  DeviceSpec spec;
  spec.node = kBoardNode;
  spec.vendor = kVendor;
  spec.product = kProduct;
  FakeBoard board(spec, 5);
  board.setKeepingRequests(false);
  gBoard = &board;
  // Kept open, never read: the pseudo-terminal behind the node hangs up whenever no file is open
  // on it, and the board simulator then naps 5 ms at a time, which would land on the first
  // exchange after each open. A USB board keeps answering whether or not its node is open.
  const int keeper = open(board.devicePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (keeper < 0) {
    std::fprintf(stderr, "cannot open %s\n", board.devicePath().c_str());
    return 1;
  }

  printWhatHidapiLists();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratios of the medians, one run (real time; the calling thread's CPU time):\n");
  reporter.printRatio("writeRelayOutput", "bare write+poll+read", "<= 1.05");
  reporter.printRatio("writeRelayOutput", "bare poll(0)+write+poll+read", "");
  reporter.printRatio("writeRelayOutput", "hidapi write+read_timeout", "<= 1");
  reporter.printRatio("writeRelayOutput", "hidapi open_path+write+read_timeout+close", "<= 1");
  reporter.printRatio("openMirdane+closeMirdane", "hidapi enumerate+open_path+close", "<= 1");
  std::printf("\nmedians of the repetitions' ratios, the two loops timed in turn:\n");
  reporter.printRatioInTurn("writeRelayOutput, bare write+poll+read in turn", "<= 1.05");
  reporter.printRatioInTurn("writeRelayOutput, bare poll(0)+write+poll+read in turn", "");
  benchmark::Shutdown();
  hid_exit();
  close(keeper);
  return reporter.failed() ? 1 : 0;
}
