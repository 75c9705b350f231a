// The command line: global flags, then one or more actions run in order.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "actions.h"

namespace mirdane::cli {

constexpr int kExitBoardFailure = 1;  // a board was absent, refused or did not answer
constexpr int kExitUsage = 2;         // the command line was wrong; nothing was run
constexpr int kExitOutputFailed = 3;  // standard output could not be written

struct CommandLine {
  bool simulate = false;
  bool trace = false;
  bool json = false;
  bool fresh = false;  // with simulate: every simulated board's outputs off before the actions
  std::vector<Action> actions;  // at least one, in the order given
};

struct ParsedCommandLine {
  std::optional<CommandLine> commandLine;  // empty when the run ends with the parse
  int exitCode = 0;           // when it does: 0 after --help and --version, kExitUsage on errors
  bool versionAsked = false;  // --version: the caller shows it, with the library's
  std::string error;          // the mistake, when exitCode is kExitUsage
  // --json and --simulate as the words give them, also when the rest is wrong.
  bool json = false;
  bool simulate = false;
};

// Help and the completion script go to `out`, mistakes to `err`. After "--" no word is a flag.
ParsedCommandLine parseCommandLine(int argc, const char* const* argv, std::ostream& out,
                                   std::ostream& err);

}  // namespace mirdane::cli
