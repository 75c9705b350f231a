#include "board_service.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "board_json.h"
#include "command_rules.h"
#include "output_timers.h"

namespace mirdane::daemon {
namespace {

using Clock = std::chrono::steady_clock;

std::string boardText(const BoardAddress& board) { return "board " + common::addressText(board); }

// "5s", "250ms".
std::string durationText(std::chrono::milliseconds duration) {
  const long long milliseconds = duration.count();
  if (milliseconds % 1000 == 0) return std::to_string(milliseconds / 1000) + "s";
  return std::to_string(milliseconds) + "ms";
}

}  // namespace

const char* statusText(BoardStatus status) {
  switch (status) {
    case BoardStatus::ok:
      return "ok";
    case BoardStatus::absent:
      return "absent";
    case BoardStatus::notAnswering:
      return "not answering";
  }
  return "absent";
}

Command Command::setOne(long long output, bool on) {
  Command command;
  command.kind = Kind::setOne;
  command.output = output;
  command.on = on;
  return command;
}

Command Command::setAll(std::vector<long long> states) {
  Command command;
  command.kind = Kind::setAll;
  command.states = std::move(states);
  return command;
}

Command Command::toggle(long long output) {
  Command command;
  command.kind = Kind::toggle;
  command.output = output;
  return command;
}

Command Command::pulse(long long output, long long milliseconds) {
  Command command;
  command.kind = Kind::pulse;
  command.output = output;
  command.milliseconds = milliseconds;
  return command;
}

// ---- subscriptions

struct Subscription::State {
  std::mutex mutex;
  std::deque<std::shared_ptr<const BoardChange>> queue;
  bool overflowed = false;
  std::function<void()> notify;
  std::atomic<std::size_t> clients{1};
};

struct BoardService::Subscribers {
  // Taken before a subscriber's own mutex, never while one is held. Because notify runs under it,
  // a notify that subscribes, ends a subscription or asks for the subscriber count would deadlock.
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<Subscription::State>> list;

  // Under the list's lock, so that no notify runs once a subscription's destructor has returned.
  void publish(const std::shared_ptr<const BoardChange>& change) {
    const std::lock_guard<std::mutex> lock(mutex);
    for (const auto& subscriber : list) {
      bool wasEmpty = false;
      {
        const std::lock_guard<std::mutex> queueLock(subscriber->mutex);
        if (subscriber->queue.size() >= kSubscriptionQueueLimit) {
          subscriber->overflowed = true;
          continue;
        }
        wasEmpty = subscriber->queue.empty();
        subscriber->queue.push_back(change);
      }
      if (wasEmpty) subscriber->notify();
    }
  }
};

Subscription::Subscription(std::shared_ptr<State> state, std::function<void()> unsubscribe)
    : state_(std::move(state)), unsubscribe_(std::move(unsubscribe)) {}

// Waits for a publish under way, since both need the list's lock. For the same reason a
// subscription must not be destroyed from within its own notify.
Subscription::~Subscription() { unsubscribe_(); }

std::vector<BoardChange> Subscription::take() {
  std::vector<BoardChange> changes;
  for (const auto& change : takeShared()) changes.push_back(*change);
  return changes;
}

std::vector<std::shared_ptr<const BoardChange>> Subscription::takeShared() {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<std::shared_ptr<const BoardChange>> changes(
      std::make_move_iterator(state_->queue.begin()), std::make_move_iterator(state_->queue.end()));
  state_->queue.clear();
  return changes;
}

bool Subscription::overflowed() const {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->overflowed;
}

void Subscription::standFor(std::size_t clients) { state_->clients = clients; }

// ---- deadlines

// When the deadline thread must look at the boards next; commands submitted bring it forward.
struct BoardService::Deadlines {
  std::mutex mutex;
  std::condition_variable wake;
  std::optional<Clock::time_point> next;  // none: no command is waiting
  bool stopping = false;

  void expect(Clock::time_point deadline) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (next && *next <= deadline) return;
    next = deadline;
    wake.notify_one();
  }
};

// ---- one board

class BoardService::Board {
 public:
  Board(const common::BoardLibrary& library, const BoardAddress& address, ServiceOptions options,
        ExchangeMetrics& metrics, std::shared_ptr<Subscribers> subscribers, Deadlines& deadlines,
        LogSink log, const BoardService& service)
      : library_(library),
        address_(address),
        index_(common::boardIndex(address)),
        options_(options),
        metrics_(metrics),
        subscribers_(std::move(subscribers)),
        deadlines_(deadlines),
        log_(std::move(log)),
        service_(service) {
    view_.address = address;
    view_.outputs = common::outputsOf(address.series);
    view_.states.assign(static_cast<std::size_t>(view_.outputs), 0);
    auto first = std::make_shared<BoardSnapshot>(view_);
    first->json = std::make_shared<const std::string>(boardJsonText(*first));
    published_ = std::move(first);
    pulseEnds_.resize(static_cast<std::size_t>(view_.outputs));
    syncedPulseEnds_.resize(pulseEnds_.size());
    offAt_.resize(pulseEnds_.size());
    memory_.resize(pulseEnds_.size());
    stored_.resize(pulseEnds_.size());
    checkpoint(Clock::now() + kWorkerStuckAfter);
    thread_ = std::thread([this] { run(); });
  }

  ~Board() {
    beginStop();
    if (thread_.joinable()) thread_.join();
  }

  void submit(Command command, std::function<void(CommandResult)> done) {
    enum class Taken { queued, stopping, full } taken = Taken::queued;
    Clock::time_point deadline;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        taken = Taken::stopping;
      } else if (queue_.size() >= kBoardQueueLimit) {
        // The bound on what a flood of commands costs while the board is slow.
        taken = Taken::full;
      } else {
        // Taken under the lock, so that the queue is in deadline order.
        deadline = Clock::now() + options_.boardTimeout;
        queue_.push_back(Task{std::move(command), std::move(done), deadline});
        wake_.notify_one();
      }
    }
    switch (taken) {
      case Taken::queued:
        deadlines_.expect(deadline);
        return;
      case Taken::stopping:
        done(CommandResult{Outcome::stopping, "mirdaned is shutting down", snapshot()});
        return;
      case Taken::full:
        done(CommandResult{Outcome::busy,
                           boardText(address_) + " is busy: " + std::to_string(kBoardQueueLimit) +
                               " commands are waiting; try again later",
                           snapshot()});
        return;
    }
  }

  // Answers the commands whose deadline has passed by `now`: those still waiting busy, and they
  // are dropped; the one under way not answering, and its own answer, when it comes, is dropped.
  // Returns the next deadline of this board, if any.
  std::optional<Clock::time_point> expire(Clock::time_point now) {
    std::vector<std::function<void(CommandResult)>> late;
    std::function<void(CommandResult)> overdue;
    std::optional<Clock::time_point> next;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      while (!queue_.empty() && queue_.front().deadline <= now) {
        late.push_back(std::move(queue_.front().done));
        queue_.pop_front();
      }
      if (runningDone_ && runningDeadline_ <= now) {
        overdue = std::move(runningDone_);
        runningDone_ = nullptr;
      }
      if (runningDone_) next = runningDeadline_;
      if (!queue_.empty() && (!next || queue_.front().deadline < *next)) {
        next = queue_.front().deadline;
      }
    }
    if (late.empty() && !overdue) return next;
    const BoardSnapshot last = snapshot();
    for (auto& done : late) done(tooLate(last));
    if (overdue) {
      overdue(CommandResult{Outcome::notAnswering,
                            boardText(address_) + " did not answer within " +
                                durationText(options_.boardTimeout) +
                                " (a call to it is still under way: the command may yet take "
                                "effect)",
                            last});
    }
    return next;
  }

  BoardSnapshot snapshot() const { return *sharedSnapshot(); }

  std::shared_ptr<const BoardSnapshot> sharedSnapshot() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return published_;
  }

  void beginStop() {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_one();
  }

  void join() {
    if (thread_.joinable()) thread_.join();
  }

  // False once the worker has missed its latest checkpoint.
  bool makingProgress(Clock::time_point now) const {
    return now.time_since_epoch().count() < lateAfter_.load(std::memory_order_relaxed);
  }

  void awaitFirstOpen() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits for the first attempt and not for success, so an absent board does not hold up the
    // caller for good.
    firstOpenTried_.wait(lock, [this] { return triedOpen_; });
  }

 private:
  struct Task {
    Command command;
    std::function<void(CommandResult)> done;
    Clock::time_point deadline;
  };

  // The answer to a command whose deadline passed before the worker could take it.
  CommandResult tooLate(const BoardSnapshot& last) const {
    return CommandResult{Outcome::busy,
                         boardText(address_) + " did not take the request within " +
                             durationText(options_.boardTimeout) +
                             " (it is busy or not answering); try again later",
                         last};
  }

  void run() {
    loadMemory();
    ensureOpen();
    publish("rescan");
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      triedOpen_ = true;
      firstOpenTried_.notify_all();
    }
    while (true) {
      std::unique_lock<std::mutex> lock(mutex_);
      const Clock::time_point due = nextTimer();
      checkpoint(due + kWorkerStuckAfter);
      wake_.wait_until(lock, due, [&] { return !queue_.empty() || stopping_; });
      checkpoint(Clock::now() + kWorkerStuckAfter);
      if (!queue_.empty()) {
        Task task = std::move(queue_.front());
        queue_.pop_front();
        if (task.deadline <= Clock::now()) {
          // Its requester has been told (or is about to be) to try again: never run late.
          lock.unlock();
          task.done(tooLate(snapshot()));
          continue;
        }
        runningDone_ = std::move(task.done);
        runningDeadline_ = task.deadline;
        lock.unlock();
        CommandResult result = runCommand(task.command);
        lock.lock();
        // Empty when the deadline thread answered it meanwhile.
        std::function<void(CommandResult)> done = std::move(runningDone_);
        runningDone_ = nullptr;
        lock.unlock();
        if (done) done(std::move(result));
        continue;
      }
      if (stopping_) break;
      lock.unlock();
      runTimers();
    }
    shutDown();
    checkpoint(Clock::time_point::max());  // done: never late
  }

  // The worker is on time until `until`: it sets one when it goes to wait (its wake-up, plus the
  // grace) and before and after every library call (now, plus the grace).
  void checkpoint(Clock::time_point until) {
    lateAfter_.store(until.time_since_epoch().count(), std::memory_order_relaxed);
  }

  // The next moment the worker has something to do without a request.
  Clock::time_point nextTimer() const {
    Clock::time_point due = handle_ != nullptr ? nextPoll_ : nextOpen_;
    for (const auto& end : pulseEnds_) {
      if (end && *end < due) due = *end;
    }
    for (const auto& deadline : offAt_) {
      if (deadline && *deadline < due) due = *deadline;
    }
    return due;
  }

  void runTimers() {
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < pulseEnds_.size(); ++i) {
      if (!pulseEnds_[i] || *pulseEnds_[i] > now) continue;
      if (switchOffFor(i, "pulse")) {
        pulseEnds_[i].reset();
      } else {
        pulseEnds_[i] = now + options_.poll;  // an output left on is tried again, never given up
      }
      publish("pulse");
    }
    for (std::size_t i = 0; i < offAt_.size(); ++i) {
      if (!offAt_[i] || *offAt_[i] > now) continue;
      if (switchOffFor(i, "max_on") && view_.states[i] == 0) {
        offAt_[i].reset();
        memory_[i].offAt.reset();
      } else {
        // Tried again, never given up (a relay that reads on after the switch too); the
        // deadline shown stays the one that passed.
        offAt_[i] = now + options_.poll;
      }
      publish("max_on");
    }
    if (handle_ != nullptr && now >= nextPoll_) {
      nextPoll_ = now + options_.poll;
      const std::vector<int> before = view_.states;
      if (readBack()) {
        // Every change the daemon makes is read back at once, so what differs now was made by
        // another program.
        recordChanges(before, "external");
      } else {
        failed("readRelayData");
      }
      publish("poll");
    } else if (handle_ == nullptr && now >= nextOpen_) {
      ensureOpen();
      publish("rescan");
    }
  }

  void shutDown() {
    shuttingDown_ = true;
    for (std::size_t i = 0; i < pulseEnds_.size(); ++i) {
      if (!pulseEnds_[i]) continue;
      if (switchOffFor(i, "pulse")) {
        log_(Severity::info, boardText(address_) + ": output " + std::to_string(i + 1) +
                                 " switched off: its pulse was running at shutdown");
      } else {
        log_(Severity::error, boardText(address_) + ": output " + std::to_string(i + 1) +
                                  " could not be switched off at shutdown: its pulse was running");
        // Its end stays remembered, so the next start switches it off.
        syncedPulseEnds_[i].reset();
      }
      pulseEnds_[i].reset();
    }
    applyStop();
    if (handle_ != nullptr) {
      timed([&] { return library_.close(handle_, address_.series, address_.boardNumber) == 0; });
      handle_ = nullptr;
    }
    publish("shutdown");
  }

  template <typename Call>
  bool timed(Call call) {
    const Clock::time_point start = Clock::now();
    checkpoint(start + kWorkerStuckAfter);
    const bool succeeded = call();
    const Clock::time_point end = Clock::now();
    checkpoint(end + kWorkerStuckAfter);
    metrics_.record(index_, !succeeded, end - start);
    return succeeded;
  }

  // Opens the board if it is not open; false (reported absent) when it does not open.
  bool ensureOpen() {
    if (handle_ != nullptr) return true;
    const std::vector<int> lastKnown = view_.states;
    MirdaneHandle handle = nullptr;
    timed([&] {
      handle = library_.open(nullptr, address_.series, address_.boardNumber);
      return handle != nullptr;
    });
    const Clock::time_point now = Clock::now();
    if (handle == nullptr) {
      view_.status = BoardStatus::absent;
      if (view_.seen) view_.lastError = "openMirdane failed";
      nextOpen_ = now + options_.rescan;
      return false;
    }
    handle_ = handle;
    view_.status = BoardStatus::ok;
    view_.seen = true;
    view_.lastError.clear();
    nextPoll_ = now + options_.poll;
    if (!readBack()) {
      failed("readRelayData");
      return false;
    }
    // Opened after having been closed: at start, or the board is back after being absent or not
    // answering. Back with every relay as it was, it did not lose power (a call failed, or the
    // cable was out for a moment): the start states are for a board that starts afresh, and
    // applied again they would switch on an output someone switched off on purpose. The timers
    // still run out as they would have.
    const bool reopened = openedOnce_;
    openedOnce_ = true;
    if (shuttingDown_ || (reopened && view_.states == lastKnown)) return true;
    return applyStart();
  }

  bool readBack() {
    // The buffer must hold view_.outputs bytes, which the library fills. It is copied to the view
    // only after success, so a failed read leaves the last known states in place.
    std::array<std::uint8_t, 9> bytes{};
    const bool read = timed([&] {
      return library_.read(handle_, address_.series, address_.boardNumber, bytes.data(),
                           view_.outputs) == 0;
    });
    if (!read) return false;
    for (std::size_t i = 0; i < view_.states.size(); ++i) view_.states[i] = bytes[i];
    return true;
  }

  // A call on the open board failed: its handle is closed and it is opened again later.
  void failed(const std::string& function) {
    // Needs an open handle. Whether the close succeeds changes nothing, as the handle is dropped
    // either way; the metrics still count it.
    timed([&] { return library_.close(handle_, address_.series, address_.boardNumber) == 0; });
    handle_ = nullptr;
    view_.status = BoardStatus::notAnswering;
    view_.lastError = function + " failed";
    // A board that answered until now is tried again after the poll interval. If it does not open
    // then, ensureOpen() reports it absent and goes over to the rescan interval.
    nextOpen_ = Clock::now() + options_.poll;
  }

  bool writeOne(long long output, bool on) {
    return timed([&] {
      return library_.writeOne(handle_, address_.series, address_.boardNumber,
                               static_cast<std::int32_t>(output), on ? 1 : 0) == 0;
    });
  }

  bool switchOff(std::size_t output) {
    if (!ensureOpen()) return false;
    if (!writeOne(static_cast<long long>(output), false)) {
      failed("writeRelayOutput");
      return false;
    }
    // The result stays true when only the reading fails: the output was written off, and the
    // caller need not try again.
    if (!readBack()) failed("readRelayData");
    return true;
  }

  // Why `command` cannot be carried out on this board, or "" when it can.
  std::pair<Outcome, std::string> refusal(const Command& command) const {
    const std::string outputs = std::to_string(view_.outputs);
    const bool takesOutput = command.kind == Command::Kind::setOne ||
                             command.kind == Command::Kind::toggle ||
                             command.kind == Command::Kind::pulse;
    // carryOut() uses output - 1 as an index without a check of its own and relies on this one.
    if (takesOutput && (command.output < 1 || command.output > view_.outputs)) {
      return {Outcome::noSuchOutput, boardText(address_) + " has no output " +
                                         std::to_string(command.output) + " (outputs 1 to " +
                                         outputs + ")"};
    }
    if (command.kind == Command::Kind::setAll) {
      // Also keeps carryOut() within its fixed buffer, as it copies as many states as the command
      // has.
      if (command.states.size() != view_.states.size()) {
        return {Outcome::invalidValue, "states has " + std::to_string(command.states.size()) +
                                           " values; " + boardText(address_) + " has " + outputs +
                                           " outputs"};
      }
      for (std::size_t i = 0; i < command.states.size(); ++i) {
        // Checked on the full number, before carryOut() narrows it to a byte: 256 would otherwise
        // become 0 and switch the output off.
        if (command.states[i] != 0 && command.states[i] != 1) {
          return {Outcome::invalidValue, "states[" + std::to_string(i) + "] is " +
                                             std::to_string(command.states[i]) +
                                             "; each state is 0 or 1"};
        }
      }
    }
    if (command.kind == Command::Kind::pulse &&
        (command.milliseconds < 1 || command.milliseconds > kMaxPulseMilliseconds)) {
      return {Outcome::invalidValue, "ms " + std::to_string(command.milliseconds) +
                                         " is out of range (1 to " +
                                         std::to_string(kMaxPulseMilliseconds) + ")"};
    }
    return {Outcome::ok, ""};
  }

  CommandResult runCommand(const Command& command) {
    auto [outcome, message] = refusal(command);
    if (outcome != Outcome::ok) return CommandResult{outcome, message, snapshot()};
    const std::shared_ptr<const RelayRules> rules = this->rules();
    // Decided first on the states as last known: what needs no states (a read token, a lock) is
    // refused before the board is even opened.
    RuleDecision decision = decideCommand(*rules, address_, view_.states, false, command);
    const bool readFirst =
        decision.kind == RuleDecision::Kind::needsStates ||
        (decision.kind == RuleDecision::Kind::allowed && command.kind == Command::Kind::toggle);
    if (readFirst || decision.kind == RuleDecision::Kind::allowed) {
      if (!ensureOpen()) {
        publish("api");
        return CommandResult{Outcome::absent, boardText(address_) + " is absent (it does not open)",
                             snapshot()};
      }
    }
    if (readFirst) {
      if (!readBack()) return notAnswering("readRelayData");
      if (decision.kind == RuleDecision::Kind::needsStates) {
        decision = decideCommand(*rules, address_, view_.states, true, command);
      }
    }
    if (decision.kind == RuleDecision::Kind::refused) return refuse(command, decision.refusal);

    const CommandPlan& plan = decision.plan;
    if (!plan.switchOffFirst.empty()) {
      if (std::optional<CommandResult> stopped = breakFirst(command, plan)) return *stopped;
    }
    const std::vector<int> before = view_.states;
    const std::string failure = carryOut(command);
    if (!failure.empty()) return notAnswering(failure);
    recordCommandChanges(command, before);
    afterCommand(command, before);
    publish("api");
    return CommandResult{Outcome::ok, "", snapshot(), plan.switchOffFirst};
  }

  CommandResult notAnswering(const std::string& function) {
    failed(function);
    publish("api");
    return CommandResult{Outcome::notAnswering,
                         boardText(address_) + " is not answering (" + function + " failed)",
                         snapshot()};
  }

  // A command the rules refuse: audited once, the board left as it is (but for what an interlock
  // switched off already, `switchedOff`).
  CommandResult refuse(const Command& command, const RuleRefusal& refusal,
                       std::vector<int> switchedOff = {}) {
    recordRefusal(command, refusal.output, refusal.wanted, refusal.outcome, refusal.message);
    publish("api");  // a read before the decision may have found the board changed
    return CommandResult{refusal.outcome, refusal.message, snapshot(), std::move(switchedOff)};
  }

  // Break before make: the plan's outputs switched off and read back off, then its dead time
  // waited on the worker. Nothing when the command may go on; otherwise its answer, the command's
  // own output untouched.
  std::optional<CommandResult> breakFirst(const Command& command, const CommandPlan& plan) {
    const std::shared_ptr<const RelayRules> rules = this->rules();
    const Clock::time_point deadline = commandDeadline();
    const bool all = command.kind == Command::Kind::setAll;
    const std::string notDone =
        all ? "the states were not written"
            : daemon::outputText(*rules, ref(static_cast<std::size_t>(command.output - 1))) +
                  " was not switched on";
    const int output = plan.switchingOn;
    const std::string deadlineText =
        "this request's deadline (" + durationText(options_.boardTimeout) + " from its arrival)";
    // Switching the others off only to run out of time before the output goes on would leave
    // neither on: refused whole instead, before anything is switched.
    if (Clock::now() + plan.deadTime >= deadline) {
      return refuse(command, RuleRefusal{Outcome::busy,
                                         boardText(address_) + ": the interlock's dead time of " +
                                             durationText(plan.deadTime) + " would end after " +
                                             deadlineText + ": nothing was switched",
                                         output, 1});
    }
    const std::vector<int> before = view_.states;
    for (const int off : plan.switchOffFirst) {
      pulseEnds_[static_cast<std::size_t>(off - 1)].reset();
      if (!writeOne(off, false)) return notAnswering("writeRelayOutput");
    }
    if (!readBack()) return notAnswering("readRelayData");
    for (const int off : plan.switchOffFirst) {
      memory_[static_cast<std::size_t>(off - 1)].lastSet =
          view_.states[static_cast<std::size_t>(off - 1)] != 0;
    }
    recordChanges(before, "interlock", command.actor.by);
    publish("interlock");
    std::vector<int> switchedOff;
    std::optional<int> stillOn;
    for (const int off : plan.switchOffFirst) {
      if (view_.states[static_cast<std::size_t>(off - 1)] == 0) {
        switchedOff.push_back(off);
      } else if (!stillOn) {
        stillOn = off;
      }
    }
    if (stillOn) {
      return refuse(
          command,
          RuleRefusal{Outcome::interlocked,
                      daemon::outputText(*rules, ref(static_cast<std::size_t>(*stillOn - 1))) +
                          " did not switch off (it reads back on): " + notDone,
                      output, 1},
          std::move(switchedOff));
    }
    if (plan.deadTime.count() > 0) {
      checkpoint(Clock::now() + plan.deadTime + kWorkerStuckAfter);
      std::this_thread::sleep_for(plan.deadTime);
      checkpoint(Clock::now() + kWorkerStuckAfter);
    }
    if (Clock::now() >= deadline) {
      // The requester has been answered already; switching on now would be a command run late.
      return refuse(command,
                    RuleRefusal{Outcome::busy,
                                boardText(address_) + " passed " + deadlineText +
                                    " during the interlock's dead time: " + notDone,
                                output, 1},
                    std::move(switchedOff));
    }
    return std::nullopt;
  }

  Clock::time_point commandDeadline() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return runningDeadline_;
  }

  // The command's changes audited as its actor's; a change of an output it did not write, which
  // the read back found, is another program's.
  void recordCommandChanges(const Command& command, const std::vector<int>& before) {
    std::vector<int> mine = view_.states;
    std::vector<int> others = before;
    for (std::size_t i = 0; i < before.size() && i < mine.size(); ++i) {
      const bool written =
          command.kind == Command::Kind::setAll ||
          (command.kind != Command::Kind::read && static_cast<long long>(i + 1) == command.output);
      if (written) {
        mine[i] = before[i];
        others[i] = view_.states[i];
      }
    }
    recordChanges(mine, command.actor.cause, command.actor.by);
    recordChanges(others, "external");
  }

  // Runs the command on the open board; the name of the function that failed, or "". A toggle's
  // state has been read just before.
  std::string carryOut(const Command& command) {
    const std::size_t index = static_cast<std::size_t>(command.output - 1);
    switch (command.kind) {
      case Command::Kind::read:
        break;
      case Command::Kind::setOne:
        pulseEnds_[index].reset();
        if (!writeOne(command.output, command.on)) return "writeRelayOutput";
        break;
      case Command::Kind::toggle: {
        pulseEnds_[index].reset();
        if (!writeOne(command.output, view_.states[index] == 0)) return "writeRelayOutput";
        break;
      }
      case Command::Kind::setAll: {
        std::array<std::uint8_t, 9> bytes{};
        for (std::size_t i = 0; i < command.states.size(); ++i) {
          bytes[i] = static_cast<std::uint8_t>(command.states[i]);
        }
        for (auto& end : pulseEnds_) end.reset();
        const bool written = timed([&] {
          return library_.writeAll(handle_, address_.series, address_.boardNumber, bytes.data(),
                                   view_.outputs) == 0;
        });
        if (!written) return "writeRelayOutputAll";
        break;
      }
      case Command::Kind::pulse:
        if (!writeOne(command.output, true)) return "writeRelayOutput";
        pulseEnds_[index] = Clock::now() + std::chrono::milliseconds(command.milliseconds);
        break;
    }
    if (!readBack()) return "readRelayData";
    return "";
  }

  // ---- the rules that act by themselves: start and stop states, longest on-times, pulses

  // "output 0:1/3 (heater)", as the rules' refusals name outputs.
  std::string outputText(std::size_t index) const {
    return daemon::outputText(*rules(), ref(index));
  }

  // What the store remembers of each output from before this start, and the timers it implies:
  // a pulse or a deadline still running keeps its time, one that passed is handled when the
  // board opens.
  void loadMemory() {
    StateStore* store = service_.serviceRules_.store;
    if (store == nullptr) return;
    const std::shared_ptr<const RelayRules> rules = this->rules();
    const Clock::time_point steadyNow = Clock::now();
    const WallClock::time_point wallNow = WallClock::now();
    for (std::size_t i = 0; i < memory_.size(); ++i) {
      memory_[i] = stored_[i] = store->get(ref(i));
      if (!rules->output(ref(i)).maxOn) memory_[i].offAt.reset();
      if (memory_[i].pulseEnd) pulseEnds_[i] = steadyFor(*memory_[i].pulseEnd, wallNow, steadyNow);
      syncedPulseEnds_[i] = pulseEnds_[i];
      if (memory_[i].offAt) offAt_[i] = steadyFor(*memory_[i].offAt, wallNow, steadyNow);
    }
  }

  // On the board just opened and read: switches off the outputs whose pulse or longest on-time
  // ran out while nobody could, then sets the start states. False (the board reported not
  // answering) when a call failed; the next open tries again.
  bool applyStart() {
    const std::shared_ptr<const RelayRules> rules = this->rules();
    const WallClock::time_point now = WallClock::now();
    std::vector<StartStep> steps;
    for (std::size_t i = 0; i < view_.states.size(); ++i) {
      steps.push_back(startStep(rules->output(ref(i)), memory_[i], view_.states[i] != 0, now));
      if (!steps[i].note.empty()) log_(Severity::info, outputText(i) + ": " + steps[i].note);
    }
    for (const char* cause : {"pulse", "max_on", "start", "restore"}) {
      const std::vector<int> before = view_.states;
      bool wrote = false;
      for (std::size_t i = 0; i < steps.size(); ++i) {
        if (!steps[i].set || steps[i].cause != cause) continue;
        if ((view_.states[i] != 0) == *steps[i].set) continue;
        if (!writeOne(static_cast<long long>(i + 1), *steps[i].set)) {
          failed("writeRelayOutput");
          return false;
        }
        wrote = true;
      }
      if (wrote && !readBack()) {
        failed("readRelayData");
        return false;
      }
      recordChanges(before, cause);
      for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].set && steps[i].cause == cause) memory_[i].lastSet = *steps[i].set;
      }
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].endPulse) pulseEnds_[i].reset();
    }
    return true;
  }

  // Switches output `index` + 1 off for a rule (a pulse ending, a longest on-time), with its
  // audit record; false when the board could not be reached or the call failed.
  bool switchOffFor(std::size_t index, const char* cause) {
    if (!ensureOpen()) return false;
    const std::vector<int> before = view_.states;
    if (!switchOff(index + 1)) return false;
    recordChanges(before, cause);
    memory_[index].lastSet = false;
    return true;
  }

  // stop = "off", after the pulses have ended. What the daemon last set stays remembered, so
  // that start = "restore" puts back the state from before the stop.
  void applyStop() {
    const std::shared_ptr<const RelayRules> rules = this->rules();
    std::vector<std::size_t> outputs;
    for (std::size_t i = 0; i < view_.states.size(); ++i) {
      if (rules->output(ref(i)).stop == StopState::off) outputs.push_back(i);
    }
    if (outputs.empty()) return;
    const auto fail = [&](const std::string& why) {
      for (const std::size_t i : outputs) {
        log_(Severity::error, outputText(i) + " could not be switched off at stop (" + why + ")");
      }
    };
    if (!ensureOpen()) return fail(boardText(address_) + " does not open");
    const std::vector<int> before = view_.states;
    for (const std::size_t i : outputs) {
      if (!writeOne(static_cast<long long>(i + 1), false)) {
        failed("writeRelayOutput");
        return fail("writeRelayOutput failed");
      }
    }
    if (!readBack()) {
      failed("readRelayData");
      return;
    }
    recordChanges(before, "stop");
  }

  // After a command the board carried out: the outputs it named, and any it changed (an
  // interlock's), are what the daemon set, which start = "restore" puts back.
  void afterCommand(const Command& command, const std::vector<int>& before) {
    for (std::size_t i = 0; i < view_.states.size() && i < before.size(); ++i) {
      bool named = false;
      switch (command.kind) {
        case Command::Kind::read:
          break;
        case Command::Kind::setOne:
        case Command::Kind::toggle:
        case Command::Kind::pulse:
          named = static_cast<long long>(i + 1) == command.output;
          break;
        case Command::Kind::setAll:
          named = true;
          break;
      }
      // What another program changed meanwhile is not the daemon's to restore.
      if (named) memory_[i].lastSet = view_.states[i] != 0;
    }
  }

  // Brings the longest on-times in line with the outputs as last read and the rules in force
  // (armed when an output is seen on, however it came on; disarmed when it is seen off), takes
  // the pulses' ends into the memory, and hands the store what changed.
  void settleTimers() {
    StateStore* store = service_.serviceRules_.store;
    const std::shared_ptr<const RelayRules> rules = this->rules();
    const Clock::time_point steadyNow = Clock::now();
    const WallClock::time_point wallNow = WallClock::now();
    bool armed = false;
    for (std::size_t i = 0; i < memory_.size(); ++i) {
      OutputMemory& memory = memory_[i];
      // States not read since the board went away say nothing new: the deadlines stand.
      if (view_.status == BoardStatus::ok) {
        const std::optional<WallClock::time_point> deadline =
            deadlineFor(rules->output(ref(i)), view_.states[i] != 0, memory.offAt, wallNow);
        if (deadline != memory.offAt) {
          memory.offAt = deadline;
          offAt_[i].reset();
          if (deadline) offAt_[i] = steadyFor(*deadline, wallNow, steadyNow);
        }
      }
      if (pulseEnds_[i] != syncedPulseEnds_[i]) {
        memory.pulseEnd.reset();
        if (pulseEnds_[i]) memory.pulseEnd = wallFor(*pulseEnds_[i], steadyNow, wallNow);
        syncedPulseEnds_[i] = pulseEnds_[i];
      }
      armed = armed || memory.offAt.has_value();
      if (store != nullptr && memory != stored_[i]) {
        store->set(ref(i), memory);
        stored_[i] = memory;
      }
    }
    view_.offAt.clear();
    if (!armed) return;
    for (const OutputMemory& memory : memory_) view_.offAt.push_back(memory.offAt);
  }

  // The rules in force, fetched once per command or timer round so that one round sees one set.
  std::shared_ptr<const RelayRules> rules() const { return service_.rules(); }

  OutputRef ref(std::size_t index) const {
    return OutputRef{address_, static_cast<int>(index + 1)};
  }

  // One audit record for each output whose state differs between `before` and the worker's view.
  void recordChanges(const std::vector<int>& before, const std::string& cause,
                     const std::string& by = "") {
    AuditLog* audit = service_.serviceRules_.audit;
    if (audit == nullptr) return;
    const std::shared_ptr<const RelayRules> rules = this->rules();
    const auto now = WallClock::now();
    for (std::size_t i = 0; i < view_.states.size() && i < before.size(); ++i) {
      if (view_.states[i] == before[i]) continue;
      audit->append(AuditRecord{now, ref(i), rules->output(ref(i)).name, before[i], view_.states[i],
                                cause, by, "", ""});
    }
  }

  // An audit record of a command refused: `output` (1-based) and the state it asked for.
  void recordRefusal(const Command& command, int output, int wanted, Outcome outcome,
                     const std::string& message) {
    AuditLog* audit = service_.serviceRules_.audit;
    if (audit == nullptr || output < 1 || output > view_.outputs) return;
    const std::size_t index = static_cast<std::size_t>(output - 1);
    audit->append(AuditRecord{WallClock::now(), ref(index), rules()->output(ref(index)).name,
                              view_.states[index], wanted, command.actor.cause, command.actor.by,
                              outcomeCode(outcome), message});
  }

  // The rules' part of the view: names and locks, as the rules in force give them.
  void applyRuleView() {
    const std::shared_ptr<const RelayRules> rules = this->rules();
    const BoardRules& board = rules->board(address_);
    view_.name = board.name;
    view_.outputNames.clear();
    view_.locked.clear();
    bool named = false;
    for (std::size_t i = 0; i < view_.states.size(); ++i) {
      view_.outputNames.push_back(board.outputs[i].name);
      named = named || !board.outputs[i].name.empty();
      if (board.outputs[i].locked) view_.locked.push_back(static_cast<int>(i + 1));
    }
    if (!named) view_.outputNames.clear();
  }

  // Makes the worker's view the published one; a change goes to the subscribers and, when the
  // status changed, to the log.
  void publish(const char* cause) {
    applyRuleView();
    settleTimers();
    view_.pulsing.clear();
    for (std::size_t i = 0; i < pulseEnds_.size(); ++i) {
      if (pulseEnds_[i]) view_.pulsing.push_back(static_cast<int>(i + 1));
    }
    std::shared_ptr<const BoardSnapshot> last = sharedSnapshot();
    if (*last == view_) return;  // only the worker publishes: `last` stays the published one
    // The board's text is made here, once per change, for every reader of this version.
    auto next = std::make_shared<BoardSnapshot>(view_);
    next->version = last->version + 1;
    next->json = std::make_shared<const std::string>(boardJsonText(*next));
    auto change = std::make_shared<BoardChange>();
    change->board = *next;
    change->cause = cause;
    change->event = std::make_shared<const std::string>(boardEventText(cause, *next->json));
    const BoardStatus before = last->status;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      published_ = std::move(next);
    }
    if (before != view_.status && view_.seen) {
      std::string line = boardText(address_) + ": " + statusText(view_.status);
      if (!view_.lastError.empty()) line += " (" + view_.lastError + ")";
      log_(view_.status == BoardStatus::ok ? Severity::info : Severity::warning, line);
    }
    subscribers_->publish(change);
  }

  const common::BoardLibrary& library_;
  const BoardAddress address_;
  const std::size_t index_;
  const ServiceOptions options_;
  ExchangeMetrics& metrics_;
  std::shared_ptr<Subscribers> subscribers_;
  Deadlines& deadlines_;
  LogSink log_;
  const BoardService& service_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;  // guarded by mutex_, oldest (and earliest deadline) first
  // The answer of the command the worker is carrying out, until it or the deadline thread gives
  // it; guarded by mutex_.
  std::function<void(CommandResult)> runningDone_;
  Clock::time_point runningDeadline_;
  bool stopping_ = false;   // guarded by mutex_
  bool triedOpen_ = false;  // guarded by mutex_
  std::condition_variable firstOpenTried_;
  // Replaced whole at each change, never changed in place; guarded by mutex_.
  std::shared_ptr<const BoardSnapshot> published_;
  std::atomic<Clock::rep> lateAfter_{0};  // checkpoint(): read by any thread, lock-free

  // The worker's own.
  BoardSnapshot view_;
  MirdaneHandle handle_ = nullptr;
  bool openedOnce_ = false;  // the board has opened and been read since the service started
  std::vector<std::optional<Clock::time_point>> pulseEnds_;  // [output - 1]
  // pulseEnds_ as memory_ last took them in.
  std::vector<std::optional<Clock::time_point>> syncedPulseEnds_;
  // [output - 1]: when its longest on-time switches it off (or the switch is tried again);
  // memory_ holds the deadline itself, on the wall clock.
  std::vector<std::optional<Clock::time_point>> offAt_;
  std::vector<OutputMemory> memory_;  // [output - 1]: what the store keeps of each output
  std::vector<OutputMemory> stored_;  // [output - 1]: what the store was last given
  bool shuttingDown_ = false;         // no start states while stopping
  Clock::time_point nextPoll_;
  Clock::time_point nextOpen_;

  std::thread thread_;  // last: it starts once everything above is ready
};

// ---- the service

BoardService::BoardService(const common::BoardLibrary& library, ServiceOptions options, LogSink log)
    : BoardService(library, options, std::move(log), ServiceRules{}) {}

BoardService::BoardService(const common::BoardLibrary& library, ServiceOptions options, LogSink log,
                           ServiceRules rules)
    : library_(library),
      serviceRules_(std::move(rules)),
      subscribers_(std::make_shared<Subscribers>()),
      deadlines_(std::make_unique<Deadlines>()) {
  for (const BoardAddress& address : common::allBoardAddresses()) {
    boards_[common::boardIndex(address)] = std::make_unique<Board>(
        library_, address, options, metrics_, subscribers_, *deadlines_, log, *this);
  }
  deadlineThread_ = std::thread([this] { watchDeadlines(); });
}

BoardService::~BoardService() { stop(); }

std::shared_ptr<const RelayRules> BoardService::rules() const {
  const std::lock_guard<std::mutex> lock(rulesMutex_);
  return serviceRules_.rules;
}

void BoardService::setRules(std::shared_ptr<const RelayRules> rules) {
  const std::lock_guard<std::mutex> lock(rulesMutex_);
  serviceRules_.rules = std::move(rules);
}

void BoardService::awaitFirstOpens() {
  // The boards open side by side on their own threads, so waiting for them in turn takes about as
  // long as the slowest one.
  for (auto& board : boards_) board->awaitFirstOpen();
}

void BoardService::submit(const BoardAddress& board, Command command,
                          std::function<void(CommandResult)> done) {
  boards_[common::boardIndex(board)]->submit(std::move(command), std::move(done));
}

// Blocks until the board's worker has answered. Called from that worker, for instance in a `done`
// callback, it would wait for itself forever.
CommandResult BoardService::call(const BoardAddress& board, Command command) {
  std::promise<CommandResult> promise;
  std::future<CommandResult> result = promise.get_future();
  submit(board, std::move(command),
         [&promise](CommandResult outcome) { promise.set_value(std::move(outcome)); });
  return result.get();
}

std::vector<BoardSnapshot> BoardService::boards() const {
  std::vector<BoardSnapshot> seen;
  for (const auto& board : boards_) {
    BoardSnapshot snapshot = board->snapshot();
    // Leaves out addresses where no board has ever opened. One that opened once stays listed, with
    // its status, after it has gone.
    if (snapshot.seen) seen.push_back(std::move(snapshot));
  }
  return seen;
}

std::vector<std::shared_ptr<const BoardSnapshot>> BoardService::sharedBoards() const {
  std::vector<std::shared_ptr<const BoardSnapshot>> seen;
  seen.reserve(boards_.size());
  for (const auto& board : boards_) {
    std::shared_ptr<const BoardSnapshot> snapshot = board->sharedSnapshot();
    if (snapshot->seen) seen.push_back(std::move(snapshot));
  }
  return seen;
}

BoardSnapshot BoardService::board(const BoardAddress& address) const {
  return boards_[common::boardIndex(address)]->snapshot();
}

int BoardService::presentCount() const {
  int present = 0;
  for (const auto& board : boards_) {
    if (board->snapshot().status == BoardStatus::ok) ++present;
  }
  return present;
}

std::unique_ptr<Subscription> BoardService::subscribe(std::function<void()> notify) {
  auto state = std::make_shared<Subscription::State>();
  // Set before the state joins the list, since a worker may publish to it as soon as the lock is
  // released.
  state->notify = std::move(notify);
  {
    const std::lock_guard<std::mutex> lock(subscribers_->mutex);
    subscribers_->list.push_back(state);
  }
  // Held weakly so that a subscription may outlive the service: its destructor then finds no list
  // and does nothing. The key is only compared and never followed.
  std::weak_ptr<Subscribers> subscribers = subscribers_;
  Subscription::State* key = state.get();
  return std::make_unique<Subscription>(state, [subscribers, key] {
    if (auto list = subscribers.lock()) {
      const std::lock_guard<std::mutex> lock(list->mutex);
      list->list.erase(std::remove_if(list->list.begin(), list->list.end(),
                                      [key](const auto& s) { return s.get() == key; }),
                       list->list.end());
    }
  });
}

std::size_t BoardService::subscriberCount() const {
  const std::lock_guard<std::mutex> lock(subscribers_->mutex);
  std::size_t clients = 0;
  for (const auto& subscriber : subscribers_->list) clients += subscriber->clients;
  return clients;
}

void BoardService::watchDeadlines() {
  std::unique_lock<std::mutex> lock(deadlines_->mutex);
  while (true) {
    if (deadlines_->next) {
      const Clock::time_point due = *deadlines_->next;
      deadlines_->wake.wait_until(lock, due, [&] {
        return deadlines_->stopping || !deadlines_->next || *deadlines_->next < due ||
               Clock::now() >= due;
      });
    } else {
      deadlines_->wake.wait(lock, [&] { return deadlines_->stopping || deadlines_->next; });
    }
    if (deadlines_->stopping) return;
    if (Clock::now() < *deadlines_->next) continue;  // brought forward: wait for the new one
    // A command submitted from here on brings `next` forward again by itself.
    deadlines_->next.reset();
    lock.unlock();
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto& board : boards_) {
      const std::optional<Clock::time_point> due = board->expire(now);
      if (due && (!next || *due < *next)) next = due;
    }
    lock.lock();
    if (next && (!deadlines_->next || *next < *deadlines_->next)) deadlines_->next = next;
  }
}

std::vector<BoardAddress> BoardService::stuckBoards() const {
  const Clock::time_point now = Clock::now();
  std::vector<BoardAddress> stuck;
  for (const BoardAddress& address : common::allBoardAddresses()) {
    if (!boards_[common::boardIndex(address)]->makingProgress(now)) stuck.push_back(address);
  }
  return stuck;
}

void BoardService::stop() {
  std::call_once(stopped_, [this] {
    for (auto& board : boards_) board->beginStop();
    for (auto& board : boards_) board->join();
    // Only now: a command carried out while stopping still has its deadline.
    {
      const std::lock_guard<std::mutex> lock(deadlines_->mutex);
      deadlines_->stopping = true;
      deadlines_->wake.notify_one();
    }
    if (deadlineThread_.joinable()) deadlineThread_.join();
  });
}

const char* outcomeCode(Outcome outcome) {
  switch (outcome) {
    case Outcome::ok:
      return "ok";
    case Outcome::invalidValue:
      return "invalid_value";
    case Outcome::noSuchOutput:
      return "no_such_output";
    case Outcome::absent:
      return "board_absent";
    case Outcome::notAnswering:
      return "board_not_answering";
    case Outcome::stopping:
      return "shutting_down";
    case Outcome::busy:
      return "board_busy";
    case Outcome::interlocked:
      return "interlocked";
    case Outcome::locked:
      return "locked";
    case Outcome::forbidden:
      return "forbidden";
  }
  return "error";
}

}  // namespace mirdane::daemon
