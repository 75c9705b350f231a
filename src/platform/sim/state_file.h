// The simulated library's state file: the output states of its boards kept in a file, so that
// every process loading the library with the same file sees one set of boards.
//
// The file is text: a first line "mirdane-sim-state 1", then one line per board that has been
// sent a command, its address and one byte per output in hex ("0:1 00 00 01 00 00"). An empty
// file is a fresh one, every board off. A line that cannot be read (a file cut short, edited by
// hand) is dropped: that board starts off again and the next change writes the file whole. A file
// that does not start with that first line is not this library's: it is never written, and the
// boards do not answer while the library is pointed at it, as when the file cannot be opened.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/sim/locked_file.h"
#include "platform/sim/sim_world.h"

namespace mirdane::sim {

// Each board's path and its address as the file names it ("0:1").
using BoardAddresses = std::vector<std::pair<std::u16string, std::string>>;

// A keeper for keepStatesIn() that keeps the states of `boards` in the file at `path`.
StateKeeper stateFileKeeper(FilePath path, BoardAddresses boards);

}  // namespace mirdane::sim
