// Where a program's --simulate keeps the simulated boards' output states, so that one run sees
// what an earlier one (or another program beside it) switched: the simulated library's state file,
// which MIRDANE_SIM_STATE names.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace mirdane::common {

// This user's state file: $XDG_RUNTIME_DIR/mirdane-sim-state when that is a directory only this
// user may use; otherwise sim-state in a directory of this user's own, mirdane-UID under the
// temporary folder ($TMPDIR, or /tmp), made for it with no access for others. On Windows
// mirdane-sim-state in the user's temporary folder. Nothing, and `problem` says why, when the
// directory is not private to this user (another user's, a symbolic link, open to others): a file
// there could be read or replaced by someone else.
std::optional<std::filesystem::path> defaultSimStatePath(std::string& problem);

// Called before a program loads the simulated library, and before it starts other threads (it may
// set an environment variable): when MIRDANE_SIM_STATE is unset, sets it to defaultSimStatePath().
// A value already set is kept (empty: no state file). Returns a warning for the user when no
// default could be had (the states then last for the run only); else empty.
std::string shareSimulatedStates();

// A warning for the user, naming the state file MIRDANE_SIM_STATE names and what is wrong with it,
// when the simulated library cannot use it (the library stays quiet then: no board answers); ""
// when it can, or no file is named. Reads the file, never makes or changes it.
std::string simulatedStateFileWarning();

// --fresh: switches every simulated board's outputs off by making the state file MIRDANE_SIM_STATE
// names hold no board (its first line only), under the lock the simulated library takes, so a
// program using the file meanwhile sees all off. Only a file that is ours is touched: an ordinary
// file of this user's (not a symbolic link, a pipe or a device) that holds the library's states.
// A file that is not there is fresh already, and none is made. Returns "" when the states are
// off, else a warning for the user naming the file and why it was left as it is.
std::string resetSimulatedStates();

}  // namespace mirdane::common
