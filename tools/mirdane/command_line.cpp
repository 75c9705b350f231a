#include "command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>
#include <string>

#include "action_table.h"
#include "argument_values.h"
#include "bash_completion.h"
#include "common/nearest_word.h"

namespace mirdane::cli {
namespace {

std::string footer() {
  std::string text = "Actions (one or more, run in the order given):\n";
  for (const ActionSpec& action : kActionTable) {
    std::string usage = "  " + usageOf(action);
    usage.resize(std::max<std::size_t>(usage.size() + 2, 38), ' ');
    text += usage + action.description + '\n';
  }
  text += R"(
Boards are addressed as SERIES:BOARD: series 0 has five outputs, series 1 nine;
board numbers run from 1 to 5. States are on, off, 1 or 0. A DURATION is a number
and a unit, ms, s, m or min, h (1ms to 60min). A board opened by one action stays open
until the last action has run. ACTION --help describes an action.

Examples:
  mirdane list
  mirdane set 0:1 3 on get 0:1
  mirdane pulse 1:2 9 500ms
  mirdane --json get 0:1
  mirdane --simulate --trace set-all 1:2 1 0 1 0 1 0 1 0 1 get 1:2
  source <(mirdane --bash-completion)

Exit status: 0 when every action succeeded, 1 when a board was absent, refused or did
not answer (or the library could not be loaded), 2 when the command line was wrong
(then nothing is run), 3 when standard output could not be written, 128 + the signal's
number after SIGHUP, SIGINT (Ctrl-C: 130), SIGQUIT, SIGPIPE or SIGTERM. Whatever ends
the run, a pulse still switches its output off first, and no further action runs.)";
  return text;
}

// A usage line written out: CLI11 sees no positionals at the top level, and shows an action's by
// their option names.
class UsageFormatter : public CLI::Formatter {
 public:
  explicit UsageFormatter(std::string usage) : usage_(std::move(usage)) {}
  std::string make_usage(const CLI::App* /*app*/, std::string /*name*/) const override {
    return "Usage: " + usage_ + "\n";
  }

 private:
  std::string usage_;
};

// The run ends during the parse: help was shown (0) or a mistake reported (kExitUsage).
struct ParseEnds {
  int exitCode;
};

// The flags every part of the command line accepts, so they may also follow the actions.
void addGlobalFlags(CLI::App& app, CommandLine& line) {
  app.add_flag("--simulate", line.simulate,
               "Load the simulated library: the boards MIRDANE_SIM_BOARDS names (all ten when "
               "unset). Their states persist, shared with later runs and mirdaned --simulate, in "
               "the file MIRDANE_SIM_STATE names (by default $XDG_RUNTIME_DIR/mirdane-sim-state, "
               "else /tmp/mirdane-UID/sim-state)");
  app.add_flag("--fresh", line.fresh,
               "With --simulate: switch every simulated board's outputs off first");
  app.add_flag("--trace", line.trace,
               "Print every report exchanged with a simulated board, in hex");
  app.add_flag("--json", line.json,
               "Print the results as one JSON document (see the README for its fields)");
}

// What CLI11 shows for each operand in an action's help.
const char* operandHelp(Operand operand) {
  switch (operand) {
    case Operand::kBoard:
      return "The board, e.g. 0:1";
    case Operand::kOutput:
      return "Output number: 1-5, or 1-9 on series 1";
    case Operand::kState:
      return "on, off, 1 or 0";
    case Operand::kStates:
      return "One state per output, output 1 first: 5 or 9";
    case Operand::kDuration:
      return "How long the output stays on, e.g. 500ms, 2s, 1min";
  }
  return "";
}

// --version was given: the caller shows the program's version and the library's.
struct VersionAsked {};

// "'sett' is not an action (list, get, ...); did you mean 'set'?": the nearest action is named
// when a typo or two away.
std::string notAnAction(const std::string& word) {
  std::string message = "'" + word + "' is not an action (" + actionNames() + ")";
  std::vector<std::string> names;
  for (const ActionSpec& action : kActionTable) names.emplace_back(action.name);
  const std::string nearest = common::nearestWord(word, names);
  if (!nearest.empty()) message += "; did you mean '" + nearest + "'?";
  return message;
}

// The flags every part of the command line knows, for a "did you mean".
const std::vector<std::string>& knownFlags() {
  static const std::vector<std::string> flags{"--simulate", "--fresh",          "--trace",
                                              "-h",         "--json",           "--version",
                                              "--help",     "--bash-completion"};
  return flags;
}

// "unknown option --jsno; did you mean --json?"
std::string unknownFlag(const std::string& word) {
  const std::string name = word.substr(0, word.find('='));
  std::string message = "unknown option " + name;
  // A long flag only: one letter from "-x" is any short flag.
  std::vector<std::string> longFlags;
  for (const std::string& flag : knownFlags()) {
    if (flag.size() > 2) longFlags.push_back(flag);
  }
  const std::string nearest = common::nearestWord(name, longFlags);
  if (!nearest.empty()) message += "; did you mean " + nearest + "?";
  return message;
}

// A word left over after an action's operands: it can only have been meant as the next action.
UsageError leftOver(const std::string& word, const std::string& action, const ActionSpec& spec) {
  return UsageError("'" + action + "' takes no more words (" + usageOf(spec) + "), and " +
                    notAnAction(word));
}

// One action's words: its name, then flags and operands. Words from `flagsEnd` on are operands
// whatever they look like.
struct ActionWords {
  const ActionSpec* spec = nullptr;
  std::vector<std::string> flags;
  std::vector<std::string> operands;
};

// Parses one action's words with a CLI11 app of its own.
Action parseAction(const ActionWords& words, CommandLine& line, std::ostream& out,
                   std::ostream& err) {
  const ActionSpec& spec = *words.spec;
  const bool takesRest =
      spec.operandCount > 0 && spec.operands[spec.operandCount - 1] == Operand::kStates;
  Action action;
  action.kind = spec.kind;
  action.text = spec.name;
  for (const std::string& operand : words.operands) action.text += ' ' + operand;
  if (!takesRest && words.operands.size() > spec.operandCount) {
    std::string complete = spec.name;
    for (std::size_t i = 0; i < spec.operandCount; ++i) complete += ' ' + words.operands[i];
    throw leftOver(words.operands[spec.operandCount], complete, spec);
  }

  CLI::App app{spec.description, std::string("mirdane ") + spec.name};
  app.formatter(std::make_shared<UsageFormatter>("mirdane " + usageOf(spec)));
  addGlobalFlags(app, line);
  app.set_version_flag("--version", std::string());
  std::string texts[3];
  std::vector<std::string> states;
  for (std::size_t i = 0; i < spec.operandCount; ++i) {
    const Operand operand = spec.operands[i];
    if (operand == Operand::kStates) {
      // Not required: a wrong count is reported with the number the board needs.
      app.add_option(operandOptionName(operand), states, operandHelp(operand))
          ->type_name(operandPlaceholder(Operand::kState));
    } else {
      app.add_option(operandOptionName(operand), texts[i], operandHelp(operand))
          ->required()
          ->type_name(operandPlaceholder(operand));
    }
  }

  // CLI11 takes its words last first; the operands go after a "--" of their own.
  std::vector<std::string> reversed(words.operands.rbegin(), words.operands.rend());
  reversed.push_back("--");
  reversed.insert(reversed.end(), words.flags.rbegin(), words.flags.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForVersion&) {
    throw VersionAsked{};
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) throw ParseEnds{app.exit(e, out, err)};
    throw UsageError(std::string(e.what()) + " (" + usageOf(spec) + ")");
  }

  for (std::size_t i = 0; i < spec.operandCount; ++i) {
    switch (spec.operands[i]) {
      case Operand::kBoard:
        action.board = parseBoardAddress(texts[i]);
        break;
      case Operand::kOutput:
        action.output = parseOutput(texts[i], action.board);
        break;
      case Operand::kState:
        action.state = parseState(texts[i]);
        break;
      case Operand::kStates: {
        const auto needed = static_cast<std::size_t>(outputsOf(action.board.series));
        if (states.size() > needed && !isState(states[needed])) {
          std::string complete = std::string(spec.name) + ' ' + texts[0];
          for (std::size_t s = 0; s < needed; ++s) complete += ' ' + states[s];
          throw leftOver(states[needed], complete, spec);
        }
        action.values = parseAllStates(states, action.board);
        break;
      }
      case Operand::kDuration:
        action.duration = parseDuration(texts[i]);
        break;
    }
  }
  return action;
}

// A word the flag parsers see: before any "--", and starting with a dash.
bool isFlag(const std::string& word, std::size_t index, std::size_t flagsEnd) {
  return index < flagsEnd && !word.empty() && word.front() == '-';
}

// Splits the words after the global flags into actions, each starting at an action's name.
std::vector<Action> parseActions(std::vector<std::string> words, CommandLine& line,
                                 std::ostream& out, std::ostream& err) {
  // "--" ends the flags, as everywhere: no word after it is taken for one.
  const auto dashes = std::find(words.begin(), words.end(), "--");
  const auto flagsEnd = static_cast<std::size_t>(dashes - words.begin());
  if (dashes != words.end()) words.erase(dashes);
  if (words.empty()) throw UsageError("no action given: " + actionNames());
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    const bool known = std::find(knownFlags().begin(), knownFlags().end(),
                                 word.substr(0, word.find('='))) != knownFlags().end();
    if (isFlag(word, i, flagsEnd) && !known) throw UsageError(unknownFlag(word));
  }
  if (actionNamed(words.front()) == nullptr) throw UsageError(notAnAction(words.front()));

  std::vector<ActionWords> split;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (const ActionSpec* spec = actionNamed(words[i])) {
      split.push_back(ActionWords{spec, {}, {}});
    } else if (isFlag(words[i], i, flagsEnd)) {
      split.back().flags.push_back(words[i]);
    } else {
      split.back().operands.push_back(words[i]);
    }
  }
  std::vector<Action> actions;
  for (const ActionWords& action : split) actions.push_back(parseAction(action, line, out, err));
  return actions;
}

// The global flags that decide how a mistake and the version are shown, found before the parse:
// a flag may stand anywhere before "--".
void prescanFlags(int argc, const char* const* argv, ParsedCommandLine& parsed) {
  for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
    parsed.json = parsed.json || std::string(argv[i]) == "--json";
    parsed.simulate = parsed.simulate || std::string(argv[i]) == "--simulate";
  }
}

}  // namespace

ParsedCommandLine parseCommandLine(int argc, const char* const* argv, std::ostream& out,
                                   std::ostream& err) {
  ParsedCommandLine parsed;
  prescanFlags(argc, argv, parsed);
  CLI::App app{"Drive five- and nine-output USB relay boards.", "mirdane"};
  app.footer(footer());
  app.set_version_flag("--version", std::string());
  // The first action's name ends the global part; the rest is split into actions below.
  app.prefix_command();
  app.formatter(std::make_shared<UsageFormatter>(
      "mirdane [OPTIONS] ACTION [ARGUMENTS...] [ACTION [ARGUMENTS...]]..."));

  CommandLine line;
  addGlobalFlags(app, line);
  bool completion = false;
  app.add_flag("--bash-completion", completion,
               "Print a bash completion script for mirdane: source <(mirdane --bash-completion)");
  const auto refuse = [&](const std::string& message) {
    err << "mirdane: " << message
        << "\nRun 'mirdane --help' for the actions and their arguments.\n";
    parsed.error = message;
    parsed.exitCode = kExitUsage;
    return parsed;
  };
  try {
    app.parse(argc, argv);
    if (completion) {
      out << bashCompletionScript();
      return parsed;
    }
    line.actions = parseActions(app.remaining(), line, out, err);
    if (line.trace && !line.simulate) {
      throw UsageError("--trace shows the reports of simulated boards: use it with --simulate");
    }
    if (line.fresh && !line.simulate) {
      throw UsageError("--fresh switches the simulated boards off: use it with --simulate");
    }
  } catch (const VersionAsked&) {
    parsed.versionAsked = true;
    return parsed;
  } catch (const CLI::CallForVersion&) {
    parsed.versionAsked = true;
    return parsed;
  } catch (const ParseEnds& end) {
    parsed.exitCode = end.exitCode;
    return parsed;
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {
      parsed.exitCode = app.exit(e, out, err);
      return parsed;
    }
    return refuse(e.what());
  } catch (const common::InvalidValue& e) {
    return refuse(e.what());
  }
  parsed.commandLine = std::move(line);
  return parsed;
}

}  // namespace mirdane::cli
