// mirdaned's MQTT bridge: 1,000 `set` commands through Debian's mosquitto across the ten simulated
// boards, one at a time, each timed from its publish to the arrival of the output's new state.
// The program starts the broker (a config of its own, a free loopback port) and the daemon on the
// simulated boards. Every command asks for the opposite of the output's state, so each must come
// back as a state message; the run fails if one does not, or if the states the broker keeps
// retained at the end differ from the last command to each output. Beside it, the broker's own
// round trip, and that of a bare relay client (the floor for any bridge), with the ratios of the
// set round trip's p50 to theirs.
//   mirdaned_mqtt_bench [--mirdaned=PATH] [Google Benchmark's flags]
// --mirdaned runs another build of the daemon (e.g. an older one, to compare in the same session).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBound = std::chrono::seconds(10);  // any one wait
constexpr const char* kNode = "mirdane/bench/";

pid_t gChildren[2] = {0, 0};  // the broker and the daemon, ended on a failure too

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "mirdaned_mqtt_bench: %s\n", why.c_str());
  for (const pid_t child : gChildren) {
    if (child > 0) kill(child, SIGKILL);
  }
  std::_Exit(1);
}

int freeLoopbackPort() {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(probe, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    fail("no free loopback port");
  }
  close(probe);
  return ntohs(address.sin_port);
}

pid_t spawn(std::vector<std::string> arguments, const std::vector<std::string>& environment) {
  const pid_t child = fork();
  if (child == 0) {
    for (const std::string& variable : environment) putenv(const_cast<char*>(variable.c_str()));
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  return child;
}

void stop(pid_t child, const char* what) {
  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(std::string(what) + " did not exit 0");
}

// A client that keeps the last payload of each topic it hears and wakes waiters on each message.
class Listener {
 public:
  Listener(int port, const std::string& filter) {
    client_ = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* me = static_cast<Listener*>(self);
      const std::lock_guard<std::mutex> lock(me->mutex_);
      me->last_[m->topic] = std::string(static_cast<const char*>(m->payload),
                                        static_cast<std::size_t>(m->payloadlen));
      me->arrived_.notify_all();
    });
    const auto deadline = Clock::now() + kBound;
    while (mosquitto_connect(client_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
      if (Clock::now() > deadline) fail("the broker does not accept connections");
      usleep(20'000);
    }
    mosquitto_subscribe(client_, nullptr, filter.c_str(), 1);
    mosquitto_loop_start(client_);
  }
  ~Listener() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
  }

  // Waits until `topic` holds `payload`; false after kBound.
  bool awaitPayload(const std::string& topic, const std::string& payload) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, kBound, [&] {
      const auto found = last_.find(topic);
      return found != last_.end() && found->second == payload;
    });
  }
  bool awaitCount(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, kBound, [&] { return last_.size() >= count; });
  }
  std::map<std::string, std::string> last() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }
  void publish(const std::string& topic, const std::string& payload) {
    mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                      payload.data(), 1, false);
  }

 private:
  mosquitto* client_ = nullptr;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::string, std::string> last_;
};

int gPort = 0;
std::vector<double> gSetP50s;  // each repetition's set round trip p50, for the ratios

// The set round trip's p50 over `p50`, this benchmark's `run`-th repetition against the set's.
void setRatio(benchmark::State& state, std::size_t run, double p50) {
  if (run < gSetP50s.size()) state.counters["set_ratio"] = gSetP50s[run] / p50;
}

struct Output {
  std::string topic;  // "mirdane/bench/S_B/N/"
};

std::vector<Output> allOutputs() {
  std::vector<Output> outputs;
  for (int series = 0; series < 2; ++series) {
    for (int board = 1; board <= 5; ++board) {
      for (int n = 1; n <= (series == 0 ? 5 : 9); ++n) {
        outputs.push_back({std::string(kNode) + std::to_string(series) + "_" +
                           std::to_string(board) + "/" + std::to_string(n) + "/"});
      }
    }
  }
  return outputs;
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

void BM_MqttSetRoundTrip(benchmark::State& state) {
  const std::vector<Output> outputs = allOutputs();
  Listener listener(gPort, std::string(kNode) + "+/+/state");
  if (!listener.awaitCount(outputs.size())) fail("the daemon did not publish every state");
  std::map<std::string, std::string> expected = listener.last();
  std::vector<double> latencies;
  std::size_t next = 0;
  for (auto _ : state) {
    // Ten boards in turn, each output of each in turn.
    const Output& output = outputs[(next * 7) % outputs.size()];
    ++next;
    const std::string stateTopic = output.topic + "state";
    const std::string wanted = expected[stateTopic] == "ON" ? "OFF" : "ON";
    const Clock::time_point start = Clock::now();
    listener.publish(output.topic + "set", wanted);
    if (!listener.awaitPayload(stateTopic, wanted)) {
      state.SkipWithError(("not applied: " + output.topic + "set " + wanted).c_str());
      return;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    expected[stateTopic] = wanted;
  }
  // What the broker keeps for a newcomer: the last command to every output.
  Listener late(gPort, std::string(kNode) + "+/+/state");
  if (!late.awaitCount(outputs.size())) fail("the broker does not keep every state");
  const std::map<std::string, std::string> retained = late.last();
  int mismatches = 0;
  for (const auto& [topic, payload] : expected) mismatches += retained.at(topic) != payload;
  gSetP50s.push_back(percentile(latencies, 0.50));
  state.counters["p50_us"] = gSetP50s.back();
  state.counters["p99_us"] = percentile(latencies, 0.99);
  state.counters["retained_mismatches"] = mismatches;
  state.SetItemsProcessed(state.iterations());
  if (mismatches != 0) state.SkipWithError("the retained states differ from the last commands");
}
BENCHMARK(BM_MqttSetRoundTrip)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The broker alone, for comparison: a message to a topic this client subscribes to, back to it.
// `set_ratio`: the set round trip's p50 over this one's, of the same repetition.
void BM_BrokerRoundTrip(benchmark::State& state) {
  Listener listener(gPort, "bench-echo");
  std::vector<double> latencies;
  long long sent = 0;
  for (auto _ : state) {
    const std::string payload = std::to_string(++sent);
    const Clock::time_point start = Clock::now();
    listener.publish("bench-echo", payload);
    if (!listener.awaitPayload("bench-echo", payload)) {
      state.SkipWithError("the broker did not send the message back");
      return;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  static std::size_t run = 0;
  const double p50 = percentile(latencies, 0.50);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = percentile(latencies, 0.99);
  setRatio(state, run++, p50);
}
BENCHMARK(BM_BrokerRoundTrip)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The least any bridge could cost: a client whose network thread republishes each message from
// its callback, with no other thread and no board, timed as the set commands are (into the
// broker, to the relay, out again). `set_ratio` as above.
void BM_RelayRoundTrip(benchmark::State& state) {
  mosquitto* relay = mosquitto_new(nullptr, true, nullptr);
  mosquitto_int_option(relay, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_message_callback_set(relay, [](mosquitto* self, void*, const mosquitto_message* m) {
    mosquitto_publish(self, nullptr, "bench-relay/out", m->payloadlen, m->payload, 1, false);
  });
  if (mosquitto_connect(relay, "127.0.0.1", gPort, 30) != MOSQ_ERR_SUCCESS) fail("relay: connect");
  mosquitto_subscribe(relay, nullptr, "bench-relay/in", 1);
  mosquitto_loop_start(relay);
  Listener listener(gPort, "bench-relay/out");
  std::vector<double> latencies;
  long long sent = 0;
  const std::string first = "0";
  for (;;) {  // until the relay's subscription is in place
    listener.publish("bench-relay/in", first);
    if (listener.awaitPayload("bench-relay/out", first)) break;
  }
  for (auto _ : state) {
    const std::string payload = std::to_string(++sent);
    const Clock::time_point start = Clock::now();
    listener.publish("bench-relay/in", payload);
    if (!listener.awaitPayload("bench-relay/out", payload)) {
      state.SkipWithError("the relay did not send the message back");
      break;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  mosquitto_disconnect(relay);
  mosquitto_loop_stop(relay, false);
  mosquitto_destroy(relay);
  if (latencies.empty()) return;
  static std::size_t run = 0;
  const double p50 = percentile(latencies, 0.50);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = percentile(latencies, 0.99);
  setRatio(state, run++, p50);
}
BENCHMARK(BM_RelayRoundTrip)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string program = MIRDANED_PROGRAM;
  const std::string option = "--mirdaned=";
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind(option, 0) != 0) fail("unknown argument: " + argument);
    program = argument.substr(option.size());
    if (access(program.c_str(), X_OK) != 0) fail("--mirdaned=" + program + " is not a program");
  }
  mosquitto_lib_init();
  char folderTemplate[] = "/tmp/mirdane-mqtt-bench-XXXXXX";
  const std::string folder = mkdtemp(folderTemplate);
  gPort = freeLoopbackPort();
  const std::string config = folder + "/mosquitto.conf";
  std::ofstream(config) << "listener " << gPort << " 127.0.0.1\nallow_anonymous true\n"
                        << "persistence false\nset_tcp_nodelay true\n";
  const pid_t broker = gChildren[0] = spawn({"/usr/sbin/mosquitto", "-c", config}, {});
  const pid_t daemon = gChildren[1] =
      spawn({program, "--simulate", "--listen", "127.0.0.1:0", "--mqtt",
             "mqtt://127.0.0.1:" + std::to_string(gPort), "--node-id", "bench"},
            {"MIRDANE_SIM_STATE="});  // no state file: all off at start
  {
    Listener status(gPort, std::string(kNode) + "status");
    if (!status.awaitPayload(std::string(kNode) + "status", "online"))
      fail("the bridge is not online");
  }
  benchmark::RunSpecifiedBenchmarks();
  stop(daemon, "mirdaned");
  stop(broker, "mosquitto");
  std::remove(config.c_str());
  rmdir(folder.c_str());
  mosquitto_lib_cleanup();
  benchmark::Shutdown();
  return 0;
}
