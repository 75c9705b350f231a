// Builds on real hardware: the library sets itself up when it is loaded, and there is no
// simulator to run against or to trace.
#include "simulation.h"

namespace mirdane::cli {

bool startPlatform(const CommandLine& commandLine, std::ostream& /*out*/, std::ostream& err) {
  if (commandLine.simulate || commandLine.trace) {
    err << "mirdane: this build has no simulator: --simulate and --trace are only available in "
           "the simulated build\n";
    return false;
  }
  return true;
}

void stopPlatform() {}

std::string lastAnswerPath() { return {}; }

}  // namespace mirdane::cli
