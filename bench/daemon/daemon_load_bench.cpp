// mirdaned under load: the built daemon on the simulated boards (started by this program on a
// loopback port the system picks), 50 clients x 200 requests each, a mix of reads and writes.
// Each client owns every 50th output, so the last write it made to each is what the boards must
// show at the end; the run fails if they do not, or if any request failed. Beside it, one client's
// requests one at a time, and the library calls the daemon makes for them, in this process on the
// same simulated boards: the difference is the daemon's own cost per request.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "board/slot_table.h"
#include "mirdane.h"
#include "platform/sim/sim_world.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// ---- the daemon, a child of this program

int gPort = 0;
pid_t gDaemon = -1;
// The simulated boards' state file the daemon keeps (--state-file=PATH); empty: none.
std::string gStateFile;

void startDaemon() {
  int ends[2];
  if (pipe(ends) != 0) std::abort();
  gDaemon = fork();
  if (gDaemon == 0) {
    dup2(ends[1], 2);
    close(ends[0]);
    close(ends[1]);
    char* const argv[] = {const_cast<char*>(MIRDANED_PROGRAM),
                          const_cast<char*>("--simulate"),
                          const_cast<char*>("--listen"),
                          const_cast<char*>("127.0.0.1:0"),
                          const_cast<char*>("--max-connections"),
                          const_cast<char*>("200"),
                          nullptr};
    // No state file unless one is given: the user's shared states are left alone.
    setenv("MIRDANE_SIM_STATE", gStateFile.c_str(), 1);
    execve(argv[0], argv, environ);
    _exit(127);
  }
  close(ends[1]);
  std::string log;
  const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+))");
  std::smatch match;
  char chunk[512];
  while (!std::regex_search(log, match, listening)) {
    const ssize_t got = read(ends[0], chunk, sizeof chunk);
    if (got <= 0) {
      std::fprintf(stderr, "mirdaned did not start: %s\n", log.c_str());
      std::exit(1);
    }
    log.append(chunk, static_cast<std::size_t>(got));
  }
  gPort = std::stoi(match[1]);
  // The rest of its log goes on to this program's standard error.
  std::thread([fd = ends[0]] {
    char rest[512];
    for (ssize_t got; (got = read(fd, rest, sizeof rest)) > 0;) {
      (void)!write(2, rest, static_cast<std::size_t>(got));
    }
  }).detach();
}

void stopDaemon() {
  kill(gDaemon, SIGTERM);
  int status = 0;
  waitpid(gDaemon, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "mirdaned did not exit 0\n");
    std::exit(1);
  }
}

// ---- a keep-alive HTTP client

class Client {
 public:
  Client() : socket_(io_) {
    socket_.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(gPort)));
    socket_.set_option(tcp::no_delay(true));
  }

  // The status; `body` gets the reply's body.
  unsigned request(http::verb method, const std::string& target, const std::string& body,
                   std::string& reply) {
    http::request<http::string_body> request(method, target, 11);
    request.set(http::field::host, "127.0.0.1");
    if (!body.empty()) {
      request.set(http::field::content_type, "application/json");
      request.body() = body;
    }
    request.prepare_payload();
    http::write(socket_, request);
    http::response<http::string_body> response;
    http::read(socket_, buffer_, response);
    reply = std::move(response.body());
    return response.result_int();
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

struct Output {
  std::string board;
  int number;
};

std::vector<Output> allOutputs() {
  std::vector<Output> outputs;
  for (int series = 0; series < 2; ++series) {
    for (int board = 1; board <= 5; ++board) {
      for (int n = 1; n <= (series == 0 ? 5 : 9); ++n) {
        outputs.push_back({std::to_string(series) + ":" + std::to_string(board), n});
      }
    }
  }
  return outputs;
}

std::string outputPath(const Output& output) {
  return "/api/v1/boards/" + output.board + "/outputs/" + std::to_string(output.number);
}

// What the clients of one run leave behind, for the first thread to check.
struct RunResults {
  std::mutex mutex;
  std::vector<double> latencies;          // microseconds
  std::map<std::string, int> lastWrites;  // "board/output" -> 0 or 1
  std::vector<std::string> errors;
  std::atomic<int> finished{0};
};
RunResults gRun;

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[at];
}

void BM_DaemonLoad(benchmark::State& state) {
  const std::vector<Output> outputs = allOutputs();
  const int me = state.thread_index();
  const int clients = state.threads();
  std::vector<Output> mine;
  for (std::size_t i = static_cast<std::size_t>(me); i < outputs.size();
       i += static_cast<std::size_t>(clients)) {
    mine.push_back(outputs[i]);
  }
  Client client;
  std::string reply;
  std::map<std::string, int> expected;
  std::vector<std::string> errors;
  for (const Output& output : mine) {  // a known start: every output it owns off
    client.request(http::verb::put, outputPath(output), R"({"on": false})", reply);
    expected[outputPath(output)] = 0;
  }
  std::mt19937 random(static_cast<unsigned>(me));
  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const Output& output = mine[random() % mine.size()];
    const std::string path = outputPath(output);
    const auto kind = random() % 10;
    const Clock::time_point start = Clock::now();
    unsigned status = 0;
    if (kind < 3) {
      status = client.request(http::verb::get, "/api/v1/boards/" + output.board, "", reply);
    } else if (kind < 4) {
      status = client.request(http::verb::get, "/api/v1/boards", "", reply);
    } else if (kind < 8) {
      const bool on = random() % 2 == 0;
      status =
          client.request(http::verb::put, path, on ? R"({"on": true})" : R"({"on": false})", reply);
      if (status == 200) expected[path] = on ? 1 : 0;
    } else {
      status = client.request(http::verb::post, path + "/toggle", "", reply);
      if (status == 200) expected[path] ^= 1;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (status != 200) errors.push_back(std::to_string(status) + " " + reply);
  }
  state.SetItemsProcessed(state.iterations());
  {
    const std::lock_guard<std::mutex> lock(gRun.mutex);
    gRun.latencies.insert(gRun.latencies.end(), latencies.begin(), latencies.end());
    gRun.lastWrites.insert(expected.begin(), expected.end());
    gRun.errors.insert(gRun.errors.end(), errors.begin(), errors.end());
  }
  ++gRun.finished;
  if (me != 0) return;
  while (gRun.finished.load() < clients) std::this_thread::yield();
  // The boards as the daemon reads them now, against each client's last accepted write.
  int mismatches = 0;
  for (const auto& [path, state_] : gRun.lastWrites) {
    const std::string board = path.substr(0, path.find("/outputs/"));
    const int n = std::stoi(path.substr(path.rfind('/') + 1));
    client.request(http::verb::get, board, "", reply);
    if (nlohmann::json::parse(reply).at("states").at(static_cast<std::size_t>(n - 1)) != state_) {
      ++mismatches;
    }
  }
  state.counters["p50_us"] = percentile(gRun.latencies, 0.50);
  state.counters["p99_us"] = percentile(gRun.latencies, 0.99);
  state.counters["errors"] = static_cast<double>(gRun.errors.size());
  state.counters["final_mismatches"] = mismatches;
  if (!gRun.errors.empty() || mismatches != 0) {
    state.SkipWithError(("failed requests or final states: " +
                         (gRun.errors.empty() ? std::string() : gRun.errors.front()))
                            .c_str());
  }
  const std::lock_guard<std::mutex> lock(gRun.mutex);
  gRun.latencies.clear();
  gRun.lastWrites.clear();
  gRun.errors.clear();
  gRun.finished = 0;
}
BENCHMARK(BM_DaemonLoad)->Threads(50)->Iterations(200)->UseRealTime();

// 50 keep-alive clients, each switching an output of its own on and off, 200 times: what a switch
// costs the daemon when every board is busy (with --state-file, what the state file adds).
void BM_DaemonSwitches(benchmark::State& state) {
  const std::vector<Output> outputs = allOutputs();
  const Output& output = outputs[static_cast<std::size_t>(state.thread_index()) % outputs.size()];
  const std::string path = outputPath(output);
  Client client;
  std::string reply;
  bool on = false;
  for (auto _ : state) {
    on = !on;
    if (client.request(http::verb::put, path, on ? R"({"on": true})" : R"({"on": false})", reply) !=
        200) {
      state.SkipWithError(reply.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DaemonSwitches)->Threads(50)->Iterations(200)->UseRealTime();

// One client, one request at a time: a switch (the daemon writes, then reads back) and a read.
void BM_DaemonOneClientSwitch(benchmark::State& state) {
  Client client;
  std::string reply;
  bool on = false;
  for (auto _ : state) {
    on = !on;
    if (client.request(http::verb::put, "/api/v1/boards/0:1/outputs/1",
                       on ? R"({"on": true})" : R"({"on": false})", reply) != 200) {
      state.SkipWithError(reply.c_str());
      break;
    }
  }
}
BENCHMARK(BM_DaemonOneClientSwitch)->UseRealTime();

void BM_DaemonOneClientRead(benchmark::State& state) {
  Client client;
  std::string reply;
  for (auto _ : state) {
    if (client.request(http::verb::get, "/api/v1/boards/0:1", "", reply) != 200) {
      state.SkipWithError(reply.c_str());
      break;
    }
  }
}
BENCHMARK(BM_DaemonOneClientRead)->UseRealTime();

// The library calls behind those two requests, on the same simulated boards in this process.
void BM_LibrarySwitchAndReadBack(benchmark::State& state) {
  MirdaneHandle handle = openMirdane(nullptr, 0, 2);
  std::uint8_t states[5];
  std::uint8_t on = 0;
  for (auto _ : state) {
    on = static_cast<std::uint8_t>(on ^ 1);
    writeRelayOutput(handle, 0, 2, 1, on);
    readRelayData(handle, 0, 2, states, 5);
  }
  closeMirdane(handle, 0, 2);
}
BENCHMARK(BM_LibrarySwitchAndReadBack)->UseRealTime();

void BM_LibraryRead(benchmark::State& state) {
  MirdaneHandle handle = openMirdane(nullptr, 0, 2);
  std::uint8_t states[5];
  for (auto _ : state) readRelayData(handle, 0, 2, states, 5);
  closeMirdane(handle, 0, 2);
}
BENCHMARK(BM_LibraryRead)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::string stateOption = "--state-file=";
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind(stateOption, 0) != 0) {
      std::fprintf(stderr, "unknown argument %s (only --state-file=PATH and Google Benchmark's)\n",
                   argv[i]);
      return 2;
    }
    gStateFile = argument.substr(stateOption.size());
  }
  // The simulated boards as libmirdane-sim.so sets them up when it is loaded.
  mirdane::sim::reset();
  mirdane::sim::setRecording(false);
  mirdane::attachProcess();
  mirdane::sim::installDemoBoards();
  startDaemon();
  benchmark::RunSpecifiedBenchmarks();
  stopDaemon();
  mirdane::detachProcess();
  benchmark::Shutdown();
  return 0;
}
