/*
 * Works out deadlines and start actions from its arguments alone: it reads no clock and keeps no
 * state, so the caller supplies `now` and carries out the result.
 */
#include "output_timers.h"

#include <algorithm>

namespace mirdane::daemon {

std::optional<WallClock::time_point> deadlineFor(const OutputRules& rules, bool on,
                                                 std::optional<WallClock::time_point> armed,
                                                 WallClock::time_point now) {
  if (!on || !rules.maxOn) return std::nullopt;
  const WallClock::time_point latest =
      now + std::chrono::duration_cast<WallClock::duration>(*rules.maxOn);
  // Armed for 12:10 at 12:00, a max_on of 5 minutes gives 12:05, while 30 minutes leaves 12:10.
  return armed ? std::min(*armed, latest) : latest;
}

StartStep startStep(const OutputRules& rules, const OutputMemory& memory, bool on,
                    WallClock::time_point now) {
  StartStep step;
  // An end exactly at `now` counts as passed. The pulse is tested first, so it is the cause when
  // both have run out.
  if (memory.pulseEnd && *memory.pulseEnd <= now) {
    step.set = false;
    step.cause = "pulse";
  } else if (rules.maxOn && memory.offAt && *memory.offAt <= now) {
    step.set = false;
    step.cause = "max_on";
  } else {
    switch (rules.start) {
      case StartState::keep:
        break;
      case StartState::off:
      case StartState::on:
        step.set = rules.start == StartState::on;
        step.cause = "start";
        break;
      case StartState::restore:
        if (memory.lastSet) {
          step.set = *memory.lastSet;
          step.cause = "restore";
        } else {
          step.note = "nothing stored to restore: left as found";
        }
        break;
    }
  }
  // value_or gives the state after this step, so a pulse still running is also forgotten when
  // start = off switches the output off.
  step.endPulse = memory.pulseEnd.has_value() && !step.set.value_or(on);
  return step;
}

SteadyClock::time_point steadyFor(WallClock::time_point wall, WallClock::time_point wallNow,
                                  SteadyClock::time_point steadyNow) {
  // The clocks' epochs are unrelated, so only the distance from now carries over; both nows must
  // be taken together.
  return steadyNow + std::chrono::duration_cast<SteadyClock::duration>(wall - wallNow);
}

WallClock::time_point wallFor(SteadyClock::time_point steady, SteadyClock::time_point steadyNow,
                              WallClock::time_point wallNow) {
  return wallNow + std::chrono::duration_cast<WallClock::duration>(steady - steadyNow);
}

}  // namespace mirdane::daemon
