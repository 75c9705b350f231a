// A bash completion script for mirdane, written from the action table (CLI11 has no completion
// of its own): action names, flags, board addresses, the outputs of the board typed, states and
// example durations.
#pragma once

#include <string>

namespace mirdane::cli {

// The script; `source <(mirdane --bash-completion)` installs it for the running shell.
std::string bashCompletionScript();

}  // namespace mirdane::cli
