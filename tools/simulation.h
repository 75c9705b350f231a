// What a build offers around the five functions: the simulated platform, where there is one.
// simulation_sim.cpp serves the simulated build, simulation_none.cpp every build on real hardware.
#pragma once

#include <ostream>
#include <string>

#include "command_line.h"

namespace mirdane::cli {

// Gets the platform ready before the first call. False, with the reason on `err`, when the
// command line asks for something this build cannot do.
bool startPlatform(const CommandLine& commandLine, std::ostream& out, std::ostream& err);

// Ends the run, after every board has been closed.
void stopPlatform();

// The device path of the board that answered last; empty when the build cannot tell.
std::string lastAnswerPath();

}  // namespace mirdane::cli
