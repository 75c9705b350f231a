// What the simulated library reads from its environment and what its state file looks like: the
// programs that set up or check these for it use the same names.
#pragma once

#include <cstddef>

namespace mirdane::sim {

constexpr const char* kBoardsVariable = "MIRDANE_SIM_BOARDS";
constexpr const char* kStateVariable = "MIRDANE_SIM_STATE";
// The state file's first line; a file without it is not the library's own.
constexpr const char* kStateFileFirstLine = "mirdane-sim-state 1";
// The most of a state file that is read; ten boards take a few hundred bytes.
constexpr std::size_t kStateFileMostBytes = 64 * 1024;

}  // namespace mirdane::sim
