// The simulated machine as the programs' tests see it: the simulator's world (boards plugged in,
// answers, faults), the library's slot table it is checked against, and the UTF-16 text both use.
// Tests above the library (tests/cli, tests/daemon) include this and never src/ directly; the
// library's own tests may reach further.
#pragma once

#include "board/slot_table.h"
#include "platform/sim/sim_world.h"
#include "text/utf_conversion.h"

namespace mirdane::testing {

// The ten demo boards plugged in and the library attached, as libmirdane-sim.so sets itself up
// when it is loaded; without the simulator's call log, which a daemon's polling would fill.
inline void attachToDemoBoards() {
  sim::reset();
  sim::setRecording(false);
  attachProcess();
  sim::installDemoBoards();
}

}  // namespace mirdane::testing
