// The command line: global flags, then one or more actions run in order.
#pragma once

#include <optional>
#include <ostream>
#include <vector>

#include "actions.h"

namespace mirdane::cli {

constexpr int kExitBoardFailure = 1;  // a board was absent, refused or did not answer
constexpr int kExitUsage = 2;         // the command line was wrong; nothing was run

struct CommandLine {
  bool simulate = false;
  bool trace = false;
  bool json = false;
  std::vector<Action> actions;  // at least one, in the order given
};

struct ParsedCommandLine {
  std::optional<CommandLine> commandLine;  // empty when the run ends with the parse
  int exitCode = 0;                        // when it does: 0 after --help, kExitUsage on errors
};

// Help, the version and the completion script go to `out`, mistakes to `err`.
ParsedCommandLine parseCommandLine(int argc, const char* const* argv, std::ostream& out,
                                   std::ostream& err);

}  // namespace mirdane::cli
