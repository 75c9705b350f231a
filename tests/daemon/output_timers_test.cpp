// The arithmetic of an output's timers at chosen moments: when a longest on-time ends, what an
// output's start does given its rules and what the daemon remembers, and the two clocks.
#include "output_timers.h"

#include <gtest/gtest.h>

namespace mirdane::daemon {
namespace {

using namespace std::chrono_literals;

// A fixed moment, so every case names its times relative to it.
const WallClock::time_point kNow = WallClock::time_point{} + 1'000'000h;

// Leaves every other rule at its default; no value means the output has no longest on-time.
OutputRules withMaxOn(std::optional<std::chrono::milliseconds> maxOn) {
  OutputRules rules;
  rules.maxOn = maxOn;
  return rules;
}

// While the output is on and has a max_on, the result is the earlier of the armed deadline and now
// plus max_on. With 2h and a deadline 30 minutes away, the 30 minutes stand; with 1h and a
// deadline 2 hours away, it becomes 1 hour. Calling it again therefore cannot push a deadline
// back.
TEST(DeadlineFor, ArmsWhenOnKeepsWhatWasArmedAndDisarmsWhenOff) {
  struct Case {
    const char* what;
    std::optional<std::chrono::milliseconds> maxOn;
    bool on;
    // The deadline remembered from before, which may already lie in the past. It is handed back
    // unchanged then, so that the caller still sees it as due.
    std::optional<WallClock::time_point> armed;
    std::optional<WallClock::time_point> expected;
  };
  const std::vector<Case> cases = {
      {"on, none armed: max_on from now", 2h, true, std::nullopt, kNow + 2h},
      {"on, armed earlier: kept, not extended", 2h, true, kNow + 30min, kNow + 30min},
      {"on, armed in the past: kept, so it fires", 2h, true, kNow - 1s, kNow - 1s},
      {"on, armed later than max_on allows: brought forward", 1h, true, kNow + 2h, kNow + 1h},
      {"off: disarmed", 2h, false, kNow + 30min, std::nullopt},
      {"off, none armed", 2h, false, std::nullopt, std::nullopt},
      {"no max_on: never armed", std::nullopt, true, std::nullopt, std::nullopt},
      {"no max_on any more: disarmed", std::nullopt, true, kNow + 30min, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deadlineFor(withMaxOn(c.maxOn), c.on, c.armed, kNow), c.expected) << c.what;
  }
}

// A pulse that has ended or a deadline that has passed outranks keep, on and restore alike. No
// case here has both at once, so their order between themselves is not pinned.
TEST(StartStep, PassedTimersSwitchOffFirstThenTheStartStateDecides) {
  struct Case {
    const char* what;
    StartState start;
    std::optional<std::chrono::milliseconds> maxOn;
    OutputMemory memory;
    bool on;  // as the board reads at the open
    // No value means the output is not switched at all, which differs from false: false asks for
    // off even where the board already reads off, as in the case of a passed deadline against
    // restore on.
    std::optional<bool> set;
    // Empty in exactly those cases where nothing is set.
    std::string cause;
    // True when the remembered pulse end is to be dropped: the pulse is over, the output was found
    // off, or the start state switches it off. It can be true with nothing to set, as for a
    // running pulse found off.
    bool endPulse;
  };
  // The last two parameters have the same type, so swapping them would compile and test the wrong
  // timer. An empty pair of braces stands for nothing remembered.
  const auto remembered = [](std::optional<bool> lastSet,
                             std::optional<WallClock::time_point> offAt,
                             std::optional<WallClock::time_point> pulseEnd) {
    OutputMemory memory;
    memory.lastSet = lastSet;
    memory.offAt = offAt;
    memory.pulseEnd = pulseEnd;
    return memory;
  };
  const OutputMemory none;
  // The edge of a pulse is inclusive: an end at exactly kNow counts as over, while one at kNow +
  // 1s still runs. A deadline counts only while max_on is in force, so kNow - 1s switches off
  // under 2h and does nothing without a max_on.
  const std::vector<Case> cases = {
      {"keep: left as found",
       StartState::keep,
       std::nullopt,
       remembered(true, {}, {}),
       false,
       {},
       "",
       false},
      {"off", StartState::off, std::nullopt, none, true, false, "start", false},
      {"on", StartState::on, std::nullopt, none, false, true, "start", false},
      {"restore on", StartState::restore, std::nullopt, remembered(true, {}, {}), false, true,
       "restore", false},
      {"restore off", StartState::restore, std::nullopt, remembered(false, {}, {}), true, false,
       "restore", false},
      {"restore, nothing stored: left",
       StartState::restore,
       std::nullopt,
       none,
       true,
       {},
       "",
       false},
      {"a pulse that ended meanwhile: off", StartState::keep, std::nullopt,
       remembered({}, {}, kNow - 1ms), true, false, "pulse", true},
      {"a pulse that ended at this very moment: off", StartState::keep, std::nullopt,
       remembered({}, {}, kNow), true, false, "pulse", true},
      {"a pulse that ended wins over restore on", StartState::restore, std::nullopt,
       remembered(true, {}, kNow - 1s), true, false, "pulse", true},
      {"a pulse still running, on: keeps its time",
       StartState::keep,
       std::nullopt,
       remembered({}, {}, kNow + 1s),
       true,
       {},
       "",
       false},
      {"a pulse still running, found off: forgotten",
       StartState::keep,
       std::nullopt,
       remembered({}, {}, kNow + 1s),
       false,
       {},
       "",
       true},
      {"a pulse still running, start off: forgotten", StartState::off, std::nullopt,
       remembered({}, {}, kNow + 1s), true, false, "start", true},
      {"a deadline that passed: off", StartState::keep, 2h, remembered({}, kNow - 1s, {}), true,
       false, "max_on", false},
      {"a deadline that passed wins over restore on", StartState::restore, 2h,
       remembered(true, kNow - 1s, {}), false, false, "max_on", false},
      {"a deadline that passed wins over start on", StartState::on, 2h,
       remembered({}, kNow - 1s, {}), true, false, "max_on", false},
      {"a deadline to come: restore on, the deadline stands", StartState::restore, 2h,
       remembered(true, kNow + 1s, {}), false, true, "restore", false},
      {"a deadline without max_on in force: ignored",
       StartState::keep,
       std::nullopt,
       remembered({}, kNow - 1s, {}),
       true,
       {},
       "",
       false},
  };
  for (const Case& c : cases) {
    OutputRules rules = withMaxOn(c.maxOn);
    rules.start = c.start;
    const StartStep step = startStep(rules, c.memory, c.on, kNow);
    EXPECT_EQ(step.set, c.set) << c.what;
    EXPECT_EQ(step.cause, c.cause) << c.what;
    EXPECT_EQ(step.endPulse, c.endPulse) << c.what;
  }
}

// The note is how a restore without a remembered state differs from a plain keep, as both leave
// the output alone. Once lastSet holds a value the note is empty.
TEST(StartStep, RestoreWithNothingStoredSaysSo) {
  OutputRules rules;
  rules.start = StartState::restore;
  EXPECT_EQ(startStep(rules, OutputMemory{}, true, kNow).note,
            "nothing stored to restore: left as found");
  OutputMemory memory;
  memory.lastSet = true;
  EXPECT_EQ(startStep(rules, memory, true, kNow).note, "");
}

// Each conversion carries over the distance from now. With the steady clock at 5h, a wall time 90
// minutes ago becomes 3h30 and one 150 minutes ahead becomes 7h30. The two functions take their
// arguments in different orders: the moment, then now on the moment's own clock, then now on the
// target clock.
TEST(Clocks, AMomentKeepsItsDistanceFromNowOnEitherClock) {
  const SteadyClock::time_point steadyNow = SteadyClock::time_point{} + 5h;
  for (const auto offset : {-90min, 0min, 150min}) {
    const auto wallOffset = std::chrono::duration_cast<WallClock::duration>(offset);
    const auto steadyOffset = std::chrono::duration_cast<SteadyClock::duration>(offset);
    EXPECT_EQ(steadyFor(kNow + wallOffset, kNow, steadyNow), steadyNow + steadyOffset);
    EXPECT_EQ(wallFor(steadyNow + steadyOffset, steadyNow, kNow), kNow + wallOffset);
  }
}

}  // namespace
}  // namespace mirdane::daemon
