// The arithmetic behind an output's timers and its state at start, apart from the board worker
// that acts on it, so that it can be checked against any moment: when a longest on-time ends,
// what to do with an output when its board opens (given its rules, what the daemon remembers of
// it and what the board reads), and the translation between the wall clock that deadlines are
// shown and stored in and the steady clock the worker waits on.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "relay_rules.h"
#include "state_store.h"

namespace mirdane::daemon {

using SteadyClock = std::chrono::steady_clock;

// When the longest on-time of an output that is `on` ends, given the deadline `armed` so far: none
// for an output that is off or has no max_on; the one armed, never later than max_on from `now`
// (so that a shorter max_on takes effect at once); max_on from `now` when none was armed. An
// output keeps its deadline for as long as it stays on, however it is switched on again.
std::optional<WallClock::time_point> deadlineFor(const OutputRules& rules, bool on,
                                                 std::optional<WallClock::time_point> armed,
                                                 WallClock::time_point now);

// What the worker does to one output when its board opens: at the daemon's start, and each time
// the board comes back after being absent or not answering.
struct StartStep {
  std::optional<bool> set;  // the state to switch the output to; none: leave it as it is
  // Why: "pulse" (a pulse that ended while nobody could switch it off), "max_on" (a deadline that
  // passed likewise), "start" (start = off or on) or "restore" (the state the daemon last set).
  std::string cause;
  bool endPulse = false;  // the pulse remembered for the output is over: forget it
  std::string note;       // for the log at info, "" when none
};

// A passed pulse end or deadline switches the output off before its start state is looked at, so
// that neither a restart nor a power cut extends them; otherwise the start state decides. A pulse
// still running keeps its remaining time while the output stays on.
StartStep startStep(const OutputRules& rules, const OutputMemory& memory, bool on,
                    WallClock::time_point now);

// The steady moment of `wall`, as seen at one moment of both clocks, and the reverse.
SteadyClock::time_point steadyFor(WallClock::time_point wall, WallClock::time_point wallNow,
                                  SteadyClock::time_point steadyNow);
WallClock::time_point wallFor(SteadyClock::time_point steady, SteadyClock::time_point steadyNow,
                              WallClock::time_point wallNow);

}  // namespace mirdane::daemon
