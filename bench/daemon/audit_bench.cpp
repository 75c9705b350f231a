// The audit trail's cost to the board that appends a record: AuditLog::append() to memory only,
// against the same with a state directory (the record also queued for the writer thread, which
// appends it to audit.jsonl and syncs at most every 100 ms). "on_disk" is the share of the
// records appended that reached the file by the end: below 1 when the writer could not keep up
// and records were left out of the file (never waiting for it).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "audit_log.h"

namespace {

using mirdane::daemon::AuditLog;
using mirdane::daemon::AuditRecord;

AuditRecord sample() {
  return AuditRecord{std::chrono::system_clock::now(), {{0, 1}, 3}, "heater", 0, 1, "api",
                     "dashboard 127.0.0.1:55555",      "",          ""};
}

// The share of `appended` records in the folder's two files.
double onDisk(const std::string& folder, benchmark::IterationCount appended) {
  std::size_t lines = 0;
  for (const char* name : {"audit.jsonl", "audit.jsonl.1"}) {
    std::ifstream file(std::filesystem::path(folder) / name);
    for (std::string line; std::getline(file, line);) ++lines;
  }
  return static_cast<double>(lines) / static_cast<double>(appended);
}

void auditAppend(benchmark::State& state) {
  const bool toFile = state.range(0) != 0;
  std::string folder =
      (std::filesystem::temp_directory_path() / "mirdaned-audit-bench-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  {
    std::optional<AuditLog> log;
    if (toFile) {
      log.emplace(folder, mirdane::daemon::kDefaultAuditMaxBytes, nullptr);
    } else {
      log.emplace(nullptr);
    }
    const AuditRecord record = sample();
    for (auto _ : state) log->append(record);
    log->flush();
  }
  if (toFile) state.counters["on_disk"] = onDisk(folder, state.iterations());
  std::filesystem::remove_all(folder);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(auditAppend)->ArgName("file")->Arg(0)->Arg(1)->UseRealTime();

// Records at a pace the writer keeps up with (one every 20 µs, far more than ten USB boards can
// switch), each append timed alone: what a board pays when nothing is left out of the file.
void auditAppendPaced(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const bool toFile = state.range(0) != 0;
  std::string folder =
      (std::filesystem::temp_directory_path() / "mirdaned-audit-bench-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  {
    std::optional<AuditLog> log;
    if (toFile) {
      log.emplace(folder, mirdane::daemon::kDefaultAuditMaxBytes, nullptr);
    } else {
      log.emplace(nullptr);
    }
    const AuditRecord record = sample();
    auto next = Clock::now();
    for (auto _ : state) {
      next += std::chrono::microseconds(20);
      while (Clock::now() < next) {
      }
      const auto start = Clock::now();
      log->append(record);
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    log->flush();
  }
  if (toFile) state.counters["on_disk"] = onDisk(folder, state.iterations());
  std::filesystem::remove_all(folder);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(auditAppendPaced)->ArgName("file")->Arg(0)->Arg(1)->Iterations(50000)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
