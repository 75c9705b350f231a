// The board service: the one owner of the boards in mirdaned. Front ends (HTTP, the event stream,
// the MQTT bridge) only translate requests into its calls and its changes into their messages.
//
// Each of the ten addresses has a worker thread of its own, which makes every call to that board
// through the five functions, one at a time: calls on one board are serialised, boards never wait
// for each other. A worker opens its board at start and keeps it open; it reads the outputs every
// poll interval, so a change made by anyone is seen; after a failed call it closes the handle and
// reports the board not answering, and the next request, poll or rescan opens it again (a board
// that does not open is absent and is tried again every rescan interval). Pulses are timed by the
// worker: it switches the output off itself, a new pulse on the output restarts the time, and a
// write to the output cancels it. stop() refuses new commands, finishes those queued, switches
// every pulsing output off and closes the boards.
//
// The worker also applies the rules that act by themselves. Each time its board opens (at start,
// and when it comes back after being absent or not answering, perhaps with every relay off after
// a power cut) it switches off the outputs whose pulse or longest on-time ran out meanwhile, then
// sets the start states. It arms an output's longest on-time whenever it sees the output on,
// however it came on (another program's switch included), disarms it when it sees it off, and
// switches the output off when it ends, trying again while the board fails. The poll audits a
// change the daemon did not make as external. stop() applies the stop states after the pulses.
// The state each output was last set to, its deadline and its pulse's end go to the state store
// as they change, so that neither a restart nor a power cut extends a deadline or a pulse.
//
// How a front end uses it:
//   - submit(address, command, done): `done` runs once, with the outcome, a message naming the bad
//     value and its range, and the board read back after the command. It runs on the board's
//     worker once the command has run, at once on the caller's thread when the command is refused
//     before it is queued, or on the service's deadline thread when the board did not answer in
//     time. It must return quickly (post the result to your own executor); call() is the same,
//     waiting for the result.
//   - Every command has a deadline, ServiceOptions::boardTimeout after its submit, so that a board
//     that stalls (a slow or hung library call) holds no request without limit. A command still
//     waiting for its board then is answered busy and dropped: it never runs late. One the worker
//     is carrying out then is answered not answering (it may yet take effect). A board holds at
//     most kBoardQueueLimit waiting commands; one more is answered busy at once.
//   - boards() / board(): the last known state, without touching a board.
//   - subscribe(notify): from then on every change of any board (a command's, the poll's, a
//     pulse ending, a board going absent or coming back) is queued for the subscription, and
//     `notify` is called, from a board's worker, each time the queue goes from empty to non-empty.
//     `notify` must not block nor call into the service: post to your own executor, there take()
//     the queued changes. Take once as soon as the subscription is stored, too: a notify that
//     came before your code could take is not repeated while the queue stays non-empty. A
//     subscriber that does not take them loses nothing but itself: past kSubscriptionQueueLimit
//     changes the queue stops growing and overflowed() turns true (drop the client, or republish
//     boards()). No board ever waits for a subscriber.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audit_log.h"
#include "common/board_address.h"
#include "common/board_library.h"
#include "log_line.h"
#include "metrics.h"
#include "relay_rules.h"
#include "state_store.h"

namespace mirdane::daemon {

using common::BoardAddress;

enum class BoardStatus { ok, absent, notAnswering };
// "ok", "absent", "not answering".
const char* statusText(BoardStatus status);

struct BoardSnapshot {
  BoardAddress address;
  int outputs = 0;
  std::vector<int> states;  // one per output, as the board reports them; all 0 until first read
  BoardStatus status = BoardStatus::absent;
  std::string lastError;     // the last failure, "" when none since the board last opened
  std::vector<int> pulsing;  // outputs with a pulse running, ascending
  bool seen = false;         // has opened since the service started: listed by boards()
  // Counts the board's published changes: two snapshots of one board with the same version are
  // the same. 0 before the first.
  std::uint64_t version = 0;
  // The board's JSON (board_json.h) at this version, made once when the change was published;
  // empty in a snapshot made by other hands.
  std::shared_ptr<const std::string> json;
  // From the rules in force (relay_rules.h).
  std::string name;                      // the board's, "" when unnamed
  std::vector<std::string> outputNames;  // one per output, "" when unnamed (empty: none named)
  // One per output: when its longest on-time switches it off (empty: none armed).
  std::vector<std::optional<WallClock::time_point>> offAt;
  std::vector<int> locked;  // locked outputs, ascending

  // What the board is, not which version nor its text.
  friend bool operator==(const BoardSnapshot& a, const BoardSnapshot& b) {
    return a.address == b.address && a.states == b.states && a.status == b.status &&
           a.lastError == b.lastError && a.pulsing == b.pulsing && a.seen == b.seen &&
           a.name == b.name && a.outputNames == b.outputNames && a.offAt == b.offAt &&
           a.locked == b.locked;
  }
  friend bool operator!=(const BoardSnapshot& a, const BoardSnapshot& b) { return !(a == b); }
};

// What made a change: a command ("api"), the poll, a pulse ending, a rescan or reopen, shutdown.
struct BoardChange {
  BoardSnapshot board;
  std::string cause;
  // The change as the event stream sends it, made once for every subscriber (board_json.h).
  std::shared_ptr<const std::string> event;
};

// Who asks for a command: what the audit trail records, and what the service lets them do.
struct Actor {
  std::string cause = "api";  // api (HTTP and the panel) or mqtt
  std::string by;             // api: the token's name and the client's address; mqtt: the topic
  Role role = Role::operate;  // a read token's writes are refused (forbidden)
  // An operate token limited to some outputs; null: every output.
  std::shared_ptr<const std::vector<OutputRef>> allowed;
};

struct Command {
  enum class Kind { read, setOne, setAll, toggle, pulse };
  Kind kind = Kind::read;
  long long output = 0;           // setOne, toggle, pulse: 1 to the board's outputs
  bool on = false;                // setOne
  std::vector<long long> states;  // setAll: one per output, each 0 or 1
  long long milliseconds = 0;     // pulse: 1 to kMaxPulseMilliseconds
  Actor actor;

  static Command read() { return {}; }
  static Command setOne(long long output, bool on);
  static Command setAll(std::vector<long long> states);
  static Command toggle(long long output);
  static Command pulse(long long output, long long milliseconds);
};

constexpr long long kMaxPulseMilliseconds = 3'600'000;
constexpr std::size_t kSubscriptionQueueLimit = 1024;
// Commands waiting for one board, beyond the one it is carrying out.
constexpr std::size_t kBoardQueueLimit = 64;
// A worker that has been inside one library call this long, or is this much past the moment it
// meant to wake, is stuck (stuckBoards()). The library bounds each wait of an exchange at 1 s and
// a call at three such bounds; the longest call measured, a write the kernel holds, took 5.25 s.
constexpr std::chrono::seconds kWorkerStuckAfter{10};

enum class Outcome {
  ok,
  invalidValue,  // a value out of range or of the wrong shape (e.g. states of the wrong length)
  noSuchOutput,  // an output number the board does not have
  absent,        // the board does not open
  notAnswering,  // the board opened but a call failed, or did not end by the command's deadline
  stopping,      // the service is shutting down
  busy,          // the board's queue is full, or the command's deadline passed while it waited
  interlocked,   // another output of an interlock group is on (mode refuse)
  locked,        // the output is locked
  forbidden,     // the requester may not switch this output (a read token, or one limited)
};

// The outcome as both front ends name it to their clients: "ok", "invalid_value", "board_absent",
// ...
const char* outcomeCode(Outcome outcome);

struct CommandResult {
  CommandResult() = default;
  CommandResult(Outcome outcomeOf, std::string messageOf, BoardSnapshot boardOf,
                std::vector<int> switchedOffFirst = {})
      : outcome(outcomeOf),
        message(std::move(messageOf)),
        board(std::move(boardOf)),
        switchedOff(std::move(switchedOffFirst)) {}

  Outcome outcome = Outcome::ok;
  std::string message;  // for every outcome but ok
  BoardSnapshot board;  // as read back after the command (or last known, when it was refused)
  // Outputs an interlock switched off before the command's output went on (break-before-make).
  std::vector<int> switchedOff;
};

// A subscriber's queue of changes; destroying it ends the subscription (no notify after that).
class Subscription {
 public:
  struct State;
  explicit Subscription(std::shared_ptr<State> state, std::function<void()> unsubscribe);
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The changes queued since the last take(), oldest first.
  std::vector<BoardChange> take();
  // The same without copying: each change is shared by every subscription it was queued for.
  std::vector<std::shared_ptr<const BoardChange>> takeShared();
  // True once changes were lost because the queue was full.
  bool overflowed() const;
  // How many clients this subscription stands for, as subscriberCount() counts them: 1 unless
  // set (a fan-out to several streams sets their number, and 0 while it has none).
  void standFor(std::size_t clients);

 private:
  std::shared_ptr<State> state_;
  std::function<void()> unsubscribe_;
};

struct ServiceOptions {
  std::chrono::milliseconds poll{1000};
  std::chrono::milliseconds rescan{5000};
  // How long a command may wait for its board (and the board take to carry it out) before its
  // requester is answered.
  std::chrono::milliseconds boardTimeout{5000};
};

// One line per event for the log, with its severity: a board that stops answering or goes away
// is a warning, an output left on at shutdown an error, the rest information. Never given
// secrets.
using LogSink = std::function<void(Severity severity, const std::string& line)>;

// The rules the service enforces, and where it keeps what they need.
struct ServiceRules {
  std::shared_ptr<const RelayRules> rules = std::make_shared<const RelayRules>();
  StateStore* store = nullptr;  // null: nothing remembered across restarts
  AuditLog* audit = nullptr;    // null: no audit trail
};

class BoardService {
 public:
  // `library` must outlive the service. The workers start at once and open their boards.
  BoardService(const common::BoardLibrary& library, ServiceOptions options, LogSink log);
  // The same with rules; `rules.store` and `rules.audit` must outlive the service.
  BoardService(const common::BoardLibrary& library, ServiceOptions options, LogSink log,
               ServiceRules rules);
  ~BoardService();  // stop()
  BoardService(const BoardService&) = delete;
  BoardService& operator=(const BoardService&) = delete;

  // Returns once every board's first open has been tried, so boards() lists the boards present
  // at start.
  void awaitFirstOpens();

  void submit(const BoardAddress& board, Command command, std::function<void(CommandResult)> done);
  CommandResult call(const BoardAddress& board, Command command);

  // Every board seen since start, in address order.
  std::vector<BoardSnapshot> boards() const;
  BoardSnapshot board(const BoardAddress& address) const;
  // boards() without copying the snapshots: each is the one the board published last.
  std::vector<std::shared_ptr<const BoardSnapshot>> sharedBoards() const;
  // Boards whose status is ok.
  int presentCount() const;

  std::unique_ptr<Subscription> subscribe(std::function<void()> notify);
  // The clients the subscriptions stand for (Subscription::standFor).
  std::size_t subscriberCount() const;

  // Refuses new commands, finishes the queued ones, switches pulsing outputs off, closes every
  // board and joins the workers. Safe to call more than once.
  void stop();

  const ExchangeMetrics& metrics() const { return metrics_; }

  // The rules in force; replaced whole (SIGHUP), from the next command and timer on.
  std::shared_ptr<const RelayRules> rules() const;
  void setRules(std::shared_ptr<const RelayRules> rules);

  // The boards whose worker is stuck (kWorkerStuckAfter), in address order; empty while every
  // worker makes progress. Takes no lock, so the watchdog can ask however stuck they are.
  std::vector<BoardAddress> stuckBoards() const;

  class Board;
  struct Subscribers;
  struct Deadlines;

 private:
  // The deadline thread: answers the commands whose deadline passed, whatever their board's
  // worker is doing.
  void watchDeadlines();

  const common::BoardLibrary& library_;
  ExchangeMetrics metrics_;
  ServiceRules serviceRules_;
  mutable std::mutex rulesMutex_;  // guards serviceRules_.rules
  std::shared_ptr<Subscribers> subscribers_;
  std::unique_ptr<Deadlines> deadlines_;
  std::array<std::unique_ptr<Board>, 10> boards_;  // [common::boardIndex(address)]
  std::thread deadlineThread_;
  std::once_flag stopped_;
};

}  // namespace mirdane::daemon
