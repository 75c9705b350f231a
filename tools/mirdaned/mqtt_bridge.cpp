#include "mqtt_bridge.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "discovery_config.h"
#include "log_line.h"
#include "loopback.h"
#include "mqtt_topics.h"

namespace mirdane::daemon {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr milliseconds kFirstRetry{500};
constexpr milliseconds kLastRetry{30'000};
constexpr milliseconds kShutdownWait{3000};
constexpr int kKeepAliveSeconds = 30;
constexpr int kQos = 1;
constexpr std::size_t kQuotedValueLimit = 200;
// Messages the broker has not acknowledged yet beyond which a board's worker no longer publishes
// its changes itself but leaves them to the publisher thread: a broker that falls behind puts its
// backlog on the bridge's own thread, never on a board's.
constexpr int kDirectPublishLimit = 256;

// What the boards' workers and the network thread hand the publisher. Shared with the service's
// callbacks, which may outlive the bridge until the service has stopped.
struct Outbox {
  std::mutex mutex;
  std::condition_variable wake;
  // Flags rather than queues: several notices before the publisher wakes become one round of work.
  // The changes themselves wait in the Subscription.
  bool changes = false;
  bool republish = false;
  bool stopping = false;
  std::deque<json> errors;

  // `mark` runs under the lock and should only set flags. The wake-up comes after unlocking, so
  // the publisher does not wake just to wait for the mutex.
  void post(void (*mark)(Outbox&)) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      mark(*this);
    }
    wake.notify_one();
  }
  void postError(json error) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      // When the queue is full the new report is dropped, so a flood of bad commands cannot grow
      // it without bound.
      if (errors.size() < kSubscriptionQueueLimit) errors.push_back(std::move(error));
    }
    wake.notify_one();
  }
};

json errorReport(const std::string& topic, const std::string& value, const std::string& code,
                 const std::string& reason) {
  // A value of 250 bytes becomes its first 200 and "...". The cut counts bytes and may split a
  // UTF-8 character, which the dump in runPublisher() allows for.
  std::string quoted = value.substr(0, kQuotedValueLimit);
  if (value.size() > kQuotedValueLimit) quoted += "...";
  return {{"topic", topic}, {"value", quoted}, {"code", code}, {"reason", reason}};
}

std::string seconds(milliseconds delay) {
  // 500 ms is 5 tenths and gives "0.5s"; 1000 ms is 10 tenths and gives "1s", without a decimal.
  const long long tenths = delay.count() / 100;
  return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") + "s";
}

}  // namespace

struct MqttBridge::Impl {
  BoardService& service;
  MqttOptions options;
  MqttTopics topics;
  std::string where;  // the broker, for the log
  mosquitto* client = nullptr;
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>();
  // Made in the constructor; while the threads run, only the publisher uses it.
  std::unique_ptr<Subscription> subscription;

  // The network thread's state.
  std::thread network;
  std::thread publisher;
  std::mutex networkMutex;
  std::condition_variable networkWake;
  bool networkStop = false;
  // Written by the network thread and read by the publisher, which sends nothing while it is
  // false.
  std::atomic<bool> connected{false};
  // Set inside a libmosquitto callback to make runNetwork() leave its loop and wait before the
  // next attempt.
  std::atomic<bool> refused{false};
  std::atomic<int> inFlight{0};
  // Used by the network thread alone, so it needs no lock.
  milliseconds retryDelay = kFirstRetry;

  // Held by whoever publishes, the publisher thread or a board's worker (which only tries it):
  // guards `subscription`, `published` and `directOff`, and keeps the messages in order.
  std::mutex publishing;
  // What the broker holds for each board.
  std::array<std::optional<BoardSnapshot>, 10> published;
  bool directOff = false;  // set once the publisher has said offline

  Impl(BoardService& boards, const MqttOptions& given)
      : service(boards),
        options(given),
        topics(given.prefix, given.nodeId, given.discoveryPrefix, given.homeAssistantStatus),
        where((given.tls ? "mqtts://" : "mqtt://") + given.host + ":" +
              std::to_string(given.port)) {}

  // ---- setting up

  void createClient() {
    mosquitto_lib_init();
    // A clean session: the broker keeps no subscriptions for this client, so onConnect() makes
    // them each time. `this` comes back as `self` in the callbacks.
    client = mosquitto_new(("mirdaned-" + options.nodeId).c_str(), true, this);
    if (client == nullptr) throw std::runtime_error("MQTT: cannot create the client");
    // The subscribe options and reason strings used below belong to MQTT 5.
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_threaded_set(client, true);  // publishes from the publisher only queue
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);  // small messages, sent at once
    const std::string offline = "offline";
    // Has to be set before connecting. The broker publishes it, retained, if the connection ends
    // without a clean disconnect.
    mosquitto_will_set(client, topics.nodeStatus().c_str(), static_cast<int>(offline.size()),
                       offline.data(), kQos, true);
    if (!options.user.empty()) {
      mosquitto_username_pw_set(client, options.user.c_str(),
                                options.password.empty() ? nullptr : options.password.c_str());
    }
    if (options.tls) {
      // Without a CA file the system's certificate directory is used.
      const int rc = mosquitto_tls_set(
          client, options.caFile.empty() ? nullptr : options.caFile.c_str(),
          options.caFile.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
      if (rc != MOSQ_ERR_SUCCESS) {
        throw std::runtime_error("MQTT: --mqtt-ca " + options.caFile +
                                 " cannot be used: " + mosquitto_strerror(rc));
      }
    }
    // The callbacks run inside mosquitto_loop(), thus on the network thread. The lambdas capture
    // nothing, because the library takes plain C function pointers.
    mosquitto_connect_v5_callback_set(
        client, [](mosquitto*, void* self, int rc, int, const mosquitto_property*) {
          static_cast<Impl*>(self)->onConnect(rc);
        });
    mosquitto_publish_callback_set(
        client, [](mosquitto*, void* self, int) { --static_cast<Impl*>(self)->inFlight; });
    mosquitto_message_v5_callback_set(
        client, [](mosquitto*, void* self, const mosquitto_message* message,
                   const mosquitto_property*) { static_cast<Impl*>(self)->onMessage(*message); });
  }

  // ---- the network thread

  void onConnect(int reason) {
    if (reason != 0) {
      refused = true;
      logLine(Severity::error, "MQTT: the broker at " + where + " refused the connection" +
                                   (options.user.empty() ? "" : " of user '" + options.user + "'") +
                                   ": " + mosquitto_reason_string(reason) + "; trying again in " +
                                   seconds(retryDelay));
      return;
    }
    logLine(Severity::info, "MQTT: connected to " + where + " as node " + options.nodeId);
    // A connection that succeeds starts the back-off over, so the first retry after a later loss
    // comes in half a second.
    retryDelay = kFirstRetry;
    for (const std::string& filter : topics.commandFilters()) {
      // Retain as published: a command published retained is refused even while connected, so
      // the broker never keeps one for a later subscribe.
      mosquitto_subscribe_v5(client, nullptr, filter.c_str(), kQos,
                             MQTT_SUB_OPT_NO_LOCAL | MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
    }
    mosquitto_subscribe_v5(client, nullptr, topics.homeAssistantStatus().c_str(), kQos, 0, nullptr);
    // Set before the post: a publisher that woke and still saw false would discard the republish
    // request.
    connected = true;
    outbox->post([](Outbox& box) { box.republish = true; });
  }

  void onMessage(const mosquitto_message& message) {
    const std::string topic = message.topic;
    const std::string payload(static_cast<const char*>(message.payload),
                              static_cast<std::size_t>(std::max(message.payloadlen, 0)));
    if (topic == topics.homeAssistantStatus()) {
      // A retained announcement comes with every subscribe, which publishes everything anyway.
      if (!message.retain && payload == "online") {
        outbox->post([](Outbox& box) { box.republish = true; });
      }
      return;
    }
    if (payload.empty()) return;
    if (message.retain) {
      outbox->postError(errorReport(topic, payload, "retained_command",
                                    "a retained command is never applied (it may be stale); it "
                                    "is cleared at the broker: publish commands without retain"));
      publish(topic, "", true);  // counted in flight like the rest
      return;
    }
    // Names as the rules in force give them, read once per message (SIGHUP may replace them).
    ParsedCommand parsed = parseCommand(topics, topic, payload, *service.rules());
    if (!parsed.command) {
      outbox->postError(errorReport(topic, payload, parsed.code, parsed.reason));
      return;
    }
    parsed.command->actor.cause = "mqtt";
    parsed.command->actor.by = topic;
    std::weak_ptr<Outbox> box = outbox;
    service.submit(*parsed.board, std::move(*parsed.command),
                   [box, topic, payload](const CommandResult& result) {
                     if (result.outcome == Outcome::ok) return;
                     if (auto open = box.lock()) {
                       open->postError(errorReport(topic, payload, outcomeCode(result.outcome),
                                                   result.message));
                     }
                   });
  }

  // Waits `delay` unless stop() comes first; returns false when it did.
  bool pause(milliseconds delay) {
    std::unique_lock<std::mutex> lock(networkMutex);
    // wait_for returns the predicate's value, so true from it means stop was asked for. A stop set
    // before the wait began is seen as well, as the predicate is tested first.
    return !networkWake.wait_for(lock, delay, [this] { return networkStop; });
  }

  bool stopRequested() {
    const std::lock_guard<std::mutex> lock(networkMutex);
    return networkStop;
  }

  std::string failure(int rc) const {
    // MOSQ_ERR_ERRNO says only that a system call failed; which error it was is in errno.
    return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
  }

  void runNetwork() {
    bool first = true;
    while (!stopRequested()) {
      refused = false;
      // Connecting without blocking: a broker that does not answer holds up neither stop() nor
      // anything else; libmosquitto gives up on it after the keep-alive interval.
      int rc = first ? mosquitto_connect_async(client, options.host.c_str(), options.port,
                                               kKeepAliveSeconds)
                     : mosquitto_reconnect_async(client);
      first = false;
      if (rc == MOSQ_ERR_SUCCESS) {
        while (!stopRequested() && !refused) {
          // Waits at most 200 ms for traffic, which also bounds how late a stop request is noticed
          // in a quiet moment.
          rc = mosquitto_loop(client, 200, 1);
          if (rc != MOSQ_ERR_SUCCESS) break;
        }
        // stop() sets the flag only after the publisher has ended, so everything it had to say is
        // already queued for the drain.
        if (stopRequested()) {
          if (connected) drainAndDisconnect();
          return;
        }
        // Stops the publisher from sending until the next connect, and the old value tells a lost
        // connection from one that never came about.
        const bool wasConnected = connected.exchange(false);
        if (refused) {
          mosquitto_disconnect(client);
        } else if (wasConnected) {
          logLine(Severity::warning, "MQTT: lost " + where + " (" + failure(rc) +
                                         "); HTTP goes on, reconnecting in " + seconds(retryDelay));
        } else {
          logLine(Severity::warning, "MQTT: cannot connect to " + where + ": " + failure(rc) +
                                         "; trying again in " + seconds(retryDelay));
        }
      } else {
        logLine(Severity::warning, "MQTT: cannot connect to " + where + ": " + failure(rc) +
                                       "; trying again in " + seconds(retryDelay));
      }
      if (!pause(retryDelay)) break;
      retryDelay = std::min(retryDelay * 2, kLastRetry);
    }
  }

  // The last messages acknowledged (or the wait over), then a clean disconnect, so the broker
  // keeps the offline status published instead of sending the last will.
  void drainAndDisconnect() {
    const auto deadline = std::chrono::steady_clock::now() + kShutdownWait;
    while (inFlight > 0 && std::chrono::steady_clock::now() < deadline) {
      if (mosquitto_loop(client, 50, 1) != MOSQ_ERR_SUCCESS) {
        logLine(Severity::warning, "MQTT: lost " + where + " while sending the last messages");
        return;
      }
    }
    if (inFlight > 0) {
      logLine(Severity::warning, "MQTT: " + std::to_string(inFlight) +
                                     " last messages not acknowledged by " + where + " in time");
    }
    mosquitto_disconnect(client);
    // Gives the library up to 20 rounds of 50 ms, about a second, to send the disconnect; a loop
    // error, such as the closed connection, ends it sooner.
    for (int i = 0; i < 20 && mosquitto_loop(client, 50, 1) == MOSQ_ERR_SUCCESS; ++i) {
    }
    connected = false;
  }

  // ---- the publisher thread

  void publish(const std::string& topic, const std::string& payload, bool retain) {
    // Messages are dropped rather than queued while disconnected, because each connect publishes
    // the whole state again.
    if (!connected) return;
    // Counted before the call, as the acknowledgement may reach the network thread before
    // mosquitto_publish() returns; taken back when the message was not accepted.
    ++inFlight;
    const int rc =
        mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), kQos, retain);
    if (rc != MOSQ_ERR_SUCCESS) --inFlight;
  }

  // Each output's discovery config; with `before` (what the broker holds), only those whose
  // labels changed, unless `all`. A config moves between switch and binary_sensor as its output's
  // lock comes and goes: the one on the other component is cleared, so Home Assistant keeps one
  // entity. A locked output's switch is cleared too when the bridge first publishes the board,
  // since a daemon run without the lock may have left it retained.
  void publishConfigs(const BoardSnapshot& board, const BoardSnapshot* before, bool all) {
    for (int output = 1; output <= board.outputs; ++output) {
      const DiscoveryLabels labels = discoveryLabels(board, output);
      std::optional<DiscoveryLabels> was;
      if (before != nullptr && before->seen) was = discoveryLabels(*before, output);
      const bool same = was && was->boardName == labels.boardName &&
                        was->outputName == labels.outputName && was->locked == labels.locked;
      if (same && !all) continue;
      if (was ? was->locked != labels.locked : labels.locked) {
        publish(topics.discoveryConfig(board.address, output, discoveryComponent(!labels.locked)),
                "", true);
      }
      publish(topics.discoveryConfig(board.address, output, discoveryComponent(labels.locked)),
              discoveryConfig(topics, board.address, output, options.panelUrl, labels).dump(),
              true);
    }
  }

  static std::string outputName(const BoardSnapshot& board, std::size_t index) {
    return index < board.outputNames.size() ? board.outputNames[index] : std::string();
  }

  // What changed since the broker last heard of the board; everything when `all`. Names come
  // with the board's snapshot, which follows the rules in force from the board's next poll on: a
  // named output's state goes to output/NAME/state beside S_B/N/state, and a name that is gone
  // has its retained state cleared, so that no client reads a state under a name nothing has.
  void publishBoard(const BoardSnapshot& board, bool all) {
    std::optional<BoardSnapshot>& before = published[common::boardIndex(board.address)];
    const bool online = board.status == BoardStatus::ok;
    if (all || !before || (before->status == BoardStatus::ok) != online) {
      publish(topics.boardStatus(board.address), online ? "online" : "offline", true);
    }
    const BoardSnapshot* heard = before && before->seen ? &*before : nullptr;
    if (board.seen) publishConfigs(board, heard, all || heard == nullptr);
    if (board.seen && online) {
      // Back after being away: names given meanwhile have no state at the broker yet.
      const bool back = heard != nullptr && heard->status != BoardStatus::ok;
      for (std::size_t i = 0; i < board.states.size(); ++i) {
        const bool changed = all || heard == nullptr ||
                             heard->states.size() != board.states.size() ||
                             heard->states[i] != board.states[i];
        const char* word = board.states[i] ? "ON" : "OFF";
        if (changed) {
          publish(topics.outputState(board.address, static_cast<int>(i) + 1), word, true);
        }
        const std::string name = outputName(board, i);
        if (!name.empty() &&
            (changed || back || heard == nullptr || outputName(*heard, i) != name)) {
          publish(topics.namedState(name), word, true);
        }
      }
    }
    if (board.seen && heard != nullptr) {
      // A name that went to another board's output is published by that board: left alone here.
      const std::shared_ptr<const RelayRules> rules = service.rules();
      for (const std::string& name : heard->outputNames) {
        if (!name.empty() &&
            std::find(board.outputNames.begin(), board.outputNames.end(), name) ==
                board.outputNames.end() &&
            !rules->outputNamed(name)) {
          publish(topics.namedState(name), "", true);
        }
      }
    }
    // An absent board's outputs are unknown: what the broker holds stays its last known state.
    if (online || !before) {
      before = board;
    } else {
      std::vector<int> known = std::move(before->states);
      before = board;
      before->states = std::move(known);
    }
  }

  void republishAll() {
    subscription->take();  // what they say, the snapshots below say too
    publish(topics.nodeStatus(), "online", true);
    for (const BoardAddress& address : common::allBoardAddresses()) {
      publishBoard(service.board(address), true);
    }
  }

  void publishChanges() {
    // After an overflow the queued changes are incomplete, so a new subscription is made first and
    // then every board is published from its snapshot; changes in between land in the new
    // subscription.
    if (subscription->overflowed()) {
      subscription = subscribe();
      republishAll();
      return;
    }
    for (const BoardChange& change : subscription->take()) publishBoard(change.board, false);
  }

  // A board's change, on its worker (the subscription's notify, which the service calls one at a
  // time): published from here at once, so that it costs no wake-up of the publisher. Left to
  // the publisher instead while it is at work (it takes them itself or is woken for them), while
  // disconnected, after an overflow (it republishes) and while the broker is behind.
  bool publishDirectly() {
    const std::unique_lock<std::mutex> lock(publishing, std::try_to_lock);
    if (!lock.owns_lock() || directOff || !connected || inFlight >= kDirectPublishLimit ||
        subscription->overflowed()) {
      return false;
    }
    for (const BoardChange& change : subscription->take()) publishBoard(change.board, false);
    return true;
  }

  // The notify may come from a worker until the subscription is destroyed, which the bridge does
  // before the client goes (the destructor waits for a notify under way).
  std::unique_ptr<Subscription> subscribe() {
    std::weak_ptr<Outbox> box = outbox;
    return service.subscribe([this, box] {
      if (publishDirectly()) return;
      if (auto open = box.lock()) open->post([](Outbox& o) { o.changes = true; });
    });
  }

  void runPublisher() {
    for (;;) {
      bool republish = false;
      bool changes = false;
      bool stopping = false;
      std::deque<json> errors;
      {
        std::unique_lock<std::mutex> lock(outbox->mutex);
        outbox->wake.wait(lock, [this] {
          return outbox->stopping || outbox->republish || outbox->changes ||
                 !outbox->errors.empty();
        });
        std::swap(republish, outbox->republish);
        std::swap(changes, outbox->changes);
        std::swap(errors, outbox->errors);
        stopping = outbox->stopping;
      }
      const std::lock_guard<std::mutex> lock(publishing);
      if (!connected) {
        subscription->take();  // published again on the next connect
      } else if (republish) {
        republishAll();
      } else if (changes) {
        publishChanges();
      }
      for (const json& error : errors) {
        publish(topics.error(), error.dump(-1, ' ', false, json::error_handler_t::replace), false);
      }
      if (stopping) break;
    }
    const std::lock_guard<std::mutex> lock(publishing);
    directOff = true;
    publishChanges();
    if (options.discoveryRemove) {
      for (const BoardAddress& address : common::allBoardAddresses()) {
        const BoardSnapshot board = service.board(address);
        for (int output = 1; board.seen && output <= board.outputs; ++output) {
          const bool locked = discoveryLabels(board, output).locked;
          publish(topics.discoveryConfig(address, output, discoveryComponent(locked)), "", true);
        }
      }
    }
    publish(topics.nodeStatus(), "offline", true);
  }
};

MqttBridge::MqttBridge(BoardService& service, const MqttOptions& options)
    : impl_(std::make_unique<Impl>(service, options)) {
  impl_->createClient();
  // Subscribed before start(), so changes made while the daemon is still starting are queued.
  impl_->subscription = impl_->subscribe();
}

MqttBridge::~MqttBridge() {
  stop();
  impl_->subscription.reset();  // no notify publishes through the client after this
  if (impl_->client != nullptr) mosquitto_destroy(impl_->client);
  mosquitto_lib_cleanup();
}

void MqttBridge::setPanelUrl(const std::string& url) {
  if (!impl_->network.joinable()) impl_->options.panelUrl = url;
}

void MqttBridge::start() {
  if (impl_->network.joinable()) return;
  if (!impl_->options.password.empty() && !impl_->options.tls &&
      !namesLoopbackHost(impl_->options.host)) {
    logLine(Severity::warning, "MQTT: the password goes to " + impl_->where +
                                   " unencrypted; use mqtts:// off this host");
  }
  impl_->publisher = std::thread([this] { impl_->runPublisher(); });
  impl_->network = std::thread([this] { impl_->runNetwork(); });
}

// The caller should stop the service first, as main.cpp does, so that the boards' last changes are
// among those published. Then the order is fixed: the publisher finishes and queues its last
// messages, and only then is the network thread told to drain and disconnect. Calling it again
// returns at once, because the thread has been joined.
void MqttBridge::stop() {
  if (!impl_->network.joinable()) return;
  impl_->outbox->post([](Outbox& box) { box.stopping = true; });
  impl_->publisher.join();
  {
    // Set under the mutex so that pause() cannot miss it between testing the flag and going to
    // sleep.
    const std::lock_guard<std::mutex> lock(impl_->networkMutex);
    impl_->networkStop = true;
  }
  impl_->networkWake.notify_all();
  impl_->network.join();
  impl_->subscription.reset();
  logLine(Severity::info, "MQTT: bridge to " + impl_->where + " stopped");
}

}  // namespace mirdane::daemon
