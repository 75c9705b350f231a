// The simulated library reads MIRDANE_SIM_BOARDS quietly, as a library should, and puts no board
// on its bus when it cannot read it. The program reads the value the same way to tell the person.
#pragma once

#include <string>

namespace mirdane::cli {

// What is wrong with `value` (MIRDANE_SIM_BOARDS as set), naming the entry the library cannot
// read; "" when the library reads it.
std::string simulatedBoardsProblem(const std::string& value);

}  // namespace mirdane::cli
