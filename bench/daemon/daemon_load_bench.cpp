// mirdaned under load: the built daemon on the simulated boards (started by this program on a
// loopback port the system picks), 50 clients x 200 requests each, a mix of reads and writes.
// Each client owns every 50th output, so the last write it made to each is what the boards must
// show at the end; the run fails if they do not, or if any request failed. Beside it, one client's
// requests one at a time, and the library calls the daemon makes for them, in this process on the
// same simulated boards: the difference is the daemon's own cost per request.
//
// Also: the event stream's fan-out (one change, from its PUT to the last of 1, 100 or 1000
// subscribers, and the daemon's CPU time per change against the PUT alone; the same against a
// bare fan-out server in this program, the sockets' own cost), and the board list
// under 50 connections against a minimal Beast server in this program that answers every request
// with one board's fixed text. With --baseline=PROGRAM a second daemon (another build) runs
// beside the first and every daemon benchmark runs on both, named .../new and .../baseline; run
// with --benchmark_enable_random_interleaving=true so their repetitions take turns. With
// --rules-config=FILE --rules-token=TEXT one more daemon of the first program runs with that
// configuration file (its state directory a temporary one) and the switch and read benchmarks
// run on it too, named .../rules, each request carrying the token: what the relay rules and the
// audit trail cost (scripts/bench-rules.sh writes such a file).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "board/slot_table.h"
#include "minimal_servers.h"
#include "mirdane.h"
#include "platform/sim/sim_world.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// ---- the daemons, children of this program

// The simulated boards' state file the daemon keeps (--state-file=PATH); empty: none.
std::string gStateFile;
struct Daemon {
  std::string name;  // "new", "baseline" for --baseline's program, "rules" for --rules-config
  std::string program;
  pid_t pid = -1;
  int port = 0;
  std::vector<std::string> arguments;  // beyond the ones every daemon gets
  std::string authorization;           // "Bearer TOKEN" on every request, or ""
};
std::vector<Daemon> gDaemons;

Daemon daemonOf(std::string name, std::string program) {
  Daemon daemon;
  daemon.name = std::move(name);
  daemon.program = std::move(program);
  return daemon;
}

void startDaemon(Daemon& daemon) {
  int ends[2];
  if (pipe(ends) != 0) std::abort();
  daemon.pid = fork();
  if (daemon.pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // it ends with this program, however that ends
    dup2(ends[1], 2);
    close(ends[0]);
    close(ends[1]);
    // Room for the fan-out's 1000 event streams beside the load's clients.
    std::vector<std::string> arguments = {daemon.program, "--simulate",        "--listen",
                                          "127.0.0.1:0",  "--max-connections", "1200"};
    arguments.insert(arguments.end(), daemon.arguments.begin(), daemon.arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // No state file unless one is given: the user's shared states are left alone.
    setenv("MIRDANE_SIM_STATE", gStateFile.c_str(), 1);
    execve(argv[0], argv.data(), environ);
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
  daemon.port = std::stoi(match[1]);
  // The rest of its log goes on to this program's standard error.
  std::thread([fd = ends[0]] {
    char rest[512];
    for (ssize_t got; (got = read(fd, rest, sizeof rest)) > 0;) {
      (void)!write(2, rest, static_cast<std::size_t>(got));
    }
  }).detach();
}

void stopDaemon(const Daemon& daemon) {
  kill(daemon.pid, SIGTERM);
  int status = 0;
  waitpid(daemon.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "mirdaned (%s) did not exit 0\n", daemon.name.c_str());
    std::exit(1);
  }
}

// The CPU time all of a process's threads have had, in microseconds (the scheduler's own
// nanosecond count, not the 10 ms ticks of /proc/PID/stat).
double cpuMicroseconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
    double nanoseconds = 0;
    if (stat >> nanoseconds) total += nanoseconds / 1000;
  }
  closedir(dir);
  return total;
}

// ---- a keep-alive HTTP client

class Client {
 public:
  explicit Client(int port, std::string authorization = "")
      : socket_(io_), authorization_(std::move(authorization)) {
    socket_.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    socket_.set_option(tcp::no_delay(true));
  }

  // The status; `body` gets the reply's body.
  unsigned request(http::verb method, const std::string& target, const std::string& body,
                   std::string& reply) {
    http::request<http::string_body> request(method, target, 11);
    request.set(http::field::host, "127.0.0.1");
    if (!authorization_.empty()) request.set(http::field::authorization, authorization_);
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
  std::string authorization_;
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

void BM_DaemonLoad(benchmark::State& state, const Daemon* daemon) {
  const std::vector<Output> outputs = allOutputs();
  const int me = state.thread_index();
  const int clients = state.threads();
  std::vector<Output> mine;
  for (std::size_t i = static_cast<std::size_t>(me); i < outputs.size();
       i += static_cast<std::size_t>(clients)) {
    mine.push_back(outputs[i]);
  }
  Client client(daemon->port, daemon->authorization);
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

// 50 keep-alive clients, each switching an output of its own on and off, 200 times: what a switch
// costs the daemon when every board is busy (with --state-file, what the state file adds).
void BM_DaemonSwitches(benchmark::State& state, const Daemon* daemon) {
  const std::vector<Output> outputs = allOutputs();
  const Output& output = outputs[static_cast<std::size_t>(state.thread_index()) % outputs.size()];
  const std::string path = outputPath(output);
  Client client(daemon->port, daemon->authorization);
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

// One client, one request at a time: a switch (the daemon writes, then reads back) and a read.
void BM_DaemonOneClientSwitch(benchmark::State& state, const Daemon* daemon) {
  Client client(daemon->port, daemon->authorization);
  std::string reply;
  bool on = false;
  for (auto _ : state) {
    on = !on;
    if (client.request(http::verb::put, "/api/v1/boards/1:3/outputs/1",
                       on ? R"({"on": true})" : R"({"on": false})", reply) != 200) {
      state.SkipWithError(reply.c_str());
      break;
    }
  }
}

void BM_DaemonOneClientRead(benchmark::State& state, const Daemon* daemon) {
  Client client(daemon->port, daemon->authorization);
  std::string reply;
  for (auto _ : state) {
    if (client.request(http::verb::get, "/api/v1/boards/0:1", "", reply) != 200) {
      state.SkipWithError(reply.c_str());
      break;
    }
  }
}

// ---- the board list against a minimal Beast server

std::unique_ptr<mirdane::bench::MinimalServer> gMinimal;
std::unique_ptr<mirdane::bench::MinimalFanoutServer> gMinimalFanout;
// Snapshots the bare fan-out server sends a new stream, as the daemon sends its ten boards.
constexpr std::size_t kMinimalSnapshots = 10;

// One of 50 keep-alive clients, each GET after GET of one target.
void BM_Get50(benchmark::State& state, int port, const char* target) {
  Client client(port);
  std::string reply;
  for (auto _ : state) {
    if (client.request(http::verb::get, target, "", reply) != 200) {
      state.SkipWithError(reply.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- the event stream's fan-out

// N event streams of one daemon, read by up to four threads, each stream's events counted. On
// loopback the sender's system call also runs the receiver's side and wakes the thread waiting
// for it, and that wake-up (an interrupt to another core) is most of the daemon's CPU time per
// stream: with `spin`, the readers poll without sleeping, so the daemon is charged only its own
// sending, as it would be for clients on other machines.
class Subscribers {
 public:
  Subscribers(int port, int count, std::size_t snapshots, bool spin)
      : sockets_(static_cast<std::size_t>(count)), spin_(spin) {
    const std::string request = "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (auto& socket : sockets_) {
      socket.fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<unsigned short>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::write(socket.fd, request.data(), request.size()) !=
              static_cast<ssize_t>(request.size())) {
        std::perror("an event stream");
        std::exit(1);
      }
    }
    const std::size_t readers = std::min<std::size_t>(4, sockets_.size());
    for (std::size_t r = 0; r < readers; ++r) {
      const int poller = epoll_create1(0);
      for (std::size_t i = r; i < sockets_.size(); i += readers) {
        epoll_event wanted{};
        wanted.events = EPOLLIN;
        wanted.data.ptr = &sockets_[i];
        epoll_ctl(poller, EPOLL_CTL_ADD, sockets_[i].fd, &wanted);
      }
      threads_.emplace_back([this, poller] { readAll(poller); });
    }
    // Every stream has its boards' snapshots before the first change.
    expect(snapshots);
  }

  ~Subscribers() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
    for (auto& socket : sockets_) close(socket.fd);
  }

  // Waits until every stream has read `events` events; when the last one got there.
  Clock::time_point expect(std::uint64_t events) {
    std::unique_lock<std::mutex> lock(mutex_);
    target_ = events;
    reached_ = 0;
    for (const auto& socket : sockets_) {
      if (socket.events >= events) ++reached_;
    }
    if (reached_ == sockets_.size()) return Clock::now();
    if (!done_.wait_for(lock, std::chrono::seconds(30),
                        [&] { return reached_ == sockets_.size(); })) {
      std::size_t least = events;
      for (const auto& socket : sockets_) least = std::min(least, socket.events);
      std::fprintf(stderr,
                   "event %llu reached %zu of %zu streams within 30 s (the fewest read: %llu)\n",
                   static_cast<unsigned long long>(events), reached_, sockets_.size(),
                   static_cast<unsigned long long>(least));
      std::exit(1);
    }
    return last_;
  }

 private:
  struct Socket {
    int fd = -1;
    bool headRead = false;
    std::string carry;         // an event's start, not yet ended
    std::uint64_t events = 0;  // "event: board" events read; guarded by mutex_
  };

  void readAll(int poller) {
    std::array<epoll_event, 64> ready{};
    std::vector<char> chunk(64 * 1024);
    while (!stop_) {
      const int count =
          epoll_wait(poller, ready.data(), static_cast<int>(ready.size()), spin_ ? 0 : 50);
      for (int i = 0; i < count; ++i) {
        Socket& socket = *static_cast<Socket*>(ready[static_cast<std::size_t>(i)].data.ptr);
        const ssize_t got = ::read(socket.fd, chunk.data(), chunk.size());
        if (got <= 0) {
          epoll_ctl(poller, EPOLL_CTL_DEL, socket.fd, nullptr);
          continue;
        }
        socket.carry.append(chunk.data(), static_cast<std::size_t>(got));
        if (!socket.headRead) {  // the answer's head first, then the events
          const std::size_t end = socket.carry.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          socket.carry.erase(0, end + 4);
          socket.headRead = true;
        }
        std::uint64_t ended = 0;
        std::size_t start = 0;
        for (std::size_t end; (end = socket.carry.find("\n\n", start)) != std::string::npos;
             start = end + 2) {
          if (socket.carry.compare(start, 12, "event: board") == 0) ++ended;
        }
        socket.carry.erase(0, start);
        if (ended == 0) continue;
        const Clock::time_point now = Clock::now();
        const std::lock_guard<std::mutex> lock(mutex_);
        const bool before = socket.events >= target_;
        socket.events += ended;
        if (!before && socket.events >= target_ && ++reached_ == sockets_.size()) {
          last_ = now;
          done_.notify_one();
        }
      }
    }
    close(poller);
  }

  std::vector<Socket> sockets_;
  const bool spin_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable done_;
  std::uint64_t target_ = 0;
  std::size_t reached_ = 0;
  Clock::time_point last_;
};

// Where one fan-out benchmark sends its changes, and what its server's CPU time is.
struct FanoutTarget {
  int port = 0;
  std::string authorization;
  std::size_t snapshots = 0;  // events every stream gets before the first change
  bool on = false;            // the switched output's state before the first PUT
  std::function<double()> cpu;
};

// A switch of one output, back and forth, each a change every stream must show, from the PUT's
// start to the last stream's read; with no streams, the PUT alone. The server's CPU time (all
// its threads) per change. Arguments: the streams, and 1 when their readers spin.
void fanoutLoop(benchmark::State& state, const FanoutTarget& target) {
  const int count = static_cast<int>(state.range(0));
  Client client(target.port, target.authorization);
  std::string reply;
  std::optional<Subscribers> subscribers;
  if (count > 0) subscribers.emplace(target.port, count, target.snapshots, state.range(1) != 0);
  std::uint64_t events = target.snapshots;
  std::vector<double> lastArrivals;
  std::vector<double> puts;
  bool on = target.on;
  const double cpuBefore = target.cpu();
  for (auto _ : state) {
    on = !on;
    const Clock::time_point start = Clock::now();
    if (client.request(http::verb::put, "/api/v1/boards/0:1/outputs/1",
                       on ? R"({"on": true})" : R"({"on": false})", reply) != 200) {
      state.SkipWithError(reply.c_str());
      break;
    }
    puts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (subscribers) {
      const Clock::time_point last = subscribers->expect(++events);
      lastArrivals.push_back(std::chrono::duration<double, std::micro>(last - start).count());
    }
  }
  const double cpu = target.cpu() - cpuBefore;
  state.counters["daemon_cpu_us_per_change"] = cpu / static_cast<double>(state.iterations());
  state.counters["put_p50_us"] = percentile(puts, 0.5);
  if (subscribers) {
    state.counters["last_p50_us"] = percentile(lastArrivals, 0.5);
    state.counters["last_p99_us"] = percentile(lastArrivals, 0.99);
  }
  subscribers.reset();
  // The server closes the streams before the next benchmark.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// The daemon's fan-out: 0:1's first output, each PUT the opposite of its state (the load may
// have left it on).
void BM_EventFanout(benchmark::State& state, const Daemon* daemon) {
  FanoutTarget target;
  target.port = daemon->port;
  target.authorization = daemon->authorization;
  Client client(daemon->port, daemon->authorization);
  std::string reply;
  client.request(http::verb::get, "/api/v1/boards", "", reply);
  target.snapshots = nlohmann::json::parse(reply).at("boards").size();
  client.request(http::verb::get, "/api/v1/boards/0:1", "", reply);
  target.on = nlohmann::json::parse(reply).at("states").at(0) == 1;
  target.cpu = [pid = daemon->pid] { return cpuMicroseconds(pid); };
  fanoutLoop(state, target);
}

// The same against the bare fan-out server: the sockets' own cost, the floor for the daemon's.
void BM_EventFanoutMinimal(benchmark::State& state) {
  FanoutTarget target;
  target.port = gMinimalFanout->port();
  target.snapshots = kMinimalSnapshots;
  target.cpu = [] { return gMinimalFanout->cpuMicroseconds(); };
  fanoutLoop(state, target);
}

// The fan-out's streams and readers: the number of streams, and 1 when their readers spin.
void fanoutArguments(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"streams", "spin"})
      ->Args({0, 0})
      ->Args({1, 0})
      ->Args({100, 0})
      ->Args({1000, 0})
      ->Args({1, 1})
      ->Args({100, 1})
      ->Args({1000, 1})
      ->Iterations(200)
      ->UseRealTime();
}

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

// --NAME=VALUE, taken out of the arguments; "" when not given.
std::string takeOption(int& argc, char** argv, const std::string& name) {
  const std::string prefix = "--" + name + "=";
  std::string value;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind(prefix, 0) == 0) {
      value = argument.substr(prefix.size());
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return value;
}

// The switch and read benchmarks: all the rules' daemon runs (it locks outputs the others switch).
void registerRulesBenchmarks(const Daemon& daemon) {
  const std::string suffix = "/" + daemon.name;
  benchmark::RegisterBenchmark(("BM_DaemonSwitches" + suffix).c_str(), BM_DaemonSwitches, &daemon)
      ->Threads(50)
      ->Iterations(200)
      ->UseRealTime();
  benchmark::RegisterBenchmark(("BM_DaemonOneClientSwitch" + suffix).c_str(),
                               BM_DaemonOneClientSwitch, &daemon)
      ->UseRealTime();
  benchmark::RegisterBenchmark(("BM_DaemonOneClientRead" + suffix).c_str(), BM_DaemonOneClientRead,
                               &daemon)
      ->UseRealTime();
}

void registerDaemonBenchmarks(const Daemon& daemon) {
  const std::string suffix = "/" + daemon.name;
  benchmark::RegisterBenchmark(("BM_DaemonLoad" + suffix).c_str(), BM_DaemonLoad, &daemon)
      ->Threads(50)
      ->Iterations(200)
      ->UseRealTime();
  registerRulesBenchmarks(daemon);
  benchmark::RegisterBenchmark(
      ("BM_BoardList50" + suffix).c_str(),
      [&daemon](benchmark::State& state) { BM_Get50(state, daemon.port, "/api/v1/boards"); })
      ->Threads(50)
      ->Iterations(400)
      ->UseRealTime();
  fanoutArguments(
      benchmark::RegisterBenchmark(("BM_EventFanout" + suffix).c_str(), BM_EventFanout, &daemon));
}

int main(int argc, char** argv) {
  const std::string baseline = takeOption(argc, argv, "baseline");
  const std::string rulesConfig = takeOption(argc, argv, "rules-config");
  const std::string rulesToken = takeOption(argc, argv, "rules-token");
  benchmark::Initialize(&argc, argv);
  const std::string stateOption = "--state-file=";
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind(stateOption, 0) != 0) {
      std::fprintf(stderr,
                   "unknown argument %s (only --baseline=PROGRAM, --rules-config=FILE, "
                   "--rules-token=TEXT, --state-file=PATH and Google Benchmark's)\n",
                   argv[i]);
      return 2;
    }
    gStateFile = argument.substr(stateOption.size());
  }
  // A thousand event streams and their daemon's ends: the soft limit on descriptors raised to
  // the hard one, for this program and the daemons it starts.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // The simulated boards as libmirdane-sim.so sets them up when it is loaded.
  mirdane::sim::reset();
  mirdane::sim::setRecording(false);
  mirdane::attachProcess();
  mirdane::sim::installDemoBoards();
  gDaemons.reserve(3);
  gDaemons.push_back(daemonOf("new", MIRDANED_PROGRAM));
  if (!baseline.empty()) gDaemons.push_back(daemonOf("baseline", baseline));
  char stateDirectory[] = "/tmp/mirdaned-bench-state-XXXXXX";
  if (!rulesConfig.empty()) {
    if (mkdtemp(stateDirectory) == nullptr) std::abort();
    Daemon rules = daemonOf("rules", MIRDANED_PROGRAM);
    rules.arguments = {"--config", rulesConfig, "--state-dir", stateDirectory};
    if (!rulesToken.empty()) rules.authorization = "Bearer " + rulesToken;
    gDaemons.push_back(std::move(rules));
  }
  for (Daemon& daemon : gDaemons) {
    startDaemon(daemon);
    if (daemon.name == "rules") {
      registerRulesBenchmarks(daemon);
    } else {
      registerDaemonBenchmarks(daemon);
    }
  }
  {
    // The baseline's body: one board's JSON as the daemon answers it.
    Client client(gDaemons.front().port);
    std::string board;
    client.request(http::verb::get, "/api/v1/boards/0:1", "", board);
    gMinimal = std::make_unique<mirdane::bench::MinimalServer>(board);
    // A change's event as the daemon sends it, with this board.
    gMinimalFanout = std::make_unique<mirdane::bench::MinimalFanoutServer>(
        "event: board\ndata: {\"board\":" + board + ",\"cause\":\"command\"}\n\n", board,
        kMinimalSnapshots);
  }
  benchmark::RegisterBenchmark(
      "BM_BoardList50/minimal_beast",
      [](benchmark::State& state) { BM_Get50(state, gMinimal->port(), "/"); })
      ->Threads(50)
      ->Iterations(400)
      ->UseRealTime();
  fanoutArguments(benchmark::RegisterBenchmark("BM_EventFanout/minimal", BM_EventFanoutMinimal));
  benchmark::RunSpecifiedBenchmarks();
  gMinimalFanout.reset();
  gMinimal.reset();
  for (const Daemon& daemon : gDaemons) stopDaemon(daemon);
  if (!rulesConfig.empty()) std::filesystem::remove_all(stateDirectory);
  mirdane::detachProcess();
  benchmark::Shutdown();
  return 0;
}
