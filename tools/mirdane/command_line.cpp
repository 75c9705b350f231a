#include "command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>
#include <string>

#include "action_table.h"
#include "argument_values.h"
#include "bash_completion.h"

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
and a unit, ms, s or min (1ms to 60min). A board opened by one action stays open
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
(then nothing is run), 130 after Ctrl-C (143 after SIGTERM): a pulse still switches
its output off, and no further action runs.)";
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
               "unset), states kept for this run");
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

// Parses one action's words (its name first) with a CLI11 app of its own.
Action parseAction(const ActionSpec& spec, const std::vector<std::string>& words, CommandLine& line,
                   std::ostream& out, std::ostream& err) {
  CLI::App app{spec.description, std::string("mirdane ") + spec.name};
  app.formatter(std::make_shared<UsageFormatter>("mirdane " + usageOf(spec)));
  addGlobalFlags(app, line);
  app.set_version_flag("--version", MIRDANE_VERSION_TEXT);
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

  try {
    app.parse(std::vector<std::string>(words.rbegin(), words.rend() - 1));
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) throw ParseEnds{app.exit(e, out, err)};
    throw UsageError(std::string(e.what()) + " (" + usageOf(spec) + ")");
  }

  Action action;
  action.kind = spec.kind;
  action.text = spec.name;
  for (auto word = words.begin() + 1; word != words.end(); ++word) {
    if (!word->empty() && word->front() != '-') action.text += ' ' + *word;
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
      case Operand::kStates:
        action.values = parseAllStates(states, action.board);
        break;
      case Operand::kDuration:
        action.duration = parseDuration(texts[i]);
        break;
    }
  }
  return action;
}

// Splits the words after the global flags into actions, each starting at an action's name.
std::vector<Action> parseActions(std::vector<std::string> words, CommandLine& line,
                                 std::ostream& out, std::ostream& err) {
  // "--" ends the options, as everywhere; what follows starts with an action.
  if (!words.empty() && words.front() == "--") words.erase(words.begin());
  if (words.empty()) throw UsageError("no action given: " + actionNames());
  if (words.front().rfind('-', 0) == 0) throw UsageError("unknown option " + words.front());
  if (actionNamed(words.front()) == nullptr) {
    throw UsageError("'" + words.front() + "' is not an action (" + actionNames() + ")");
  }
  std::vector<Action> actions;
  auto start = words.begin();
  while (start != words.end()) {
    const auto end = std::find_if(start + 1, words.end(),
                                  [](const std::string& word) { return actionNamed(word); });
    actions.push_back(
        parseAction(*actionNamed(*start), std::vector<std::string>(start, end), line, out, err));
    start = end;
  }
  return actions;
}

}  // namespace

ParsedCommandLine parseCommandLine(int argc, const char* const* argv, std::ostream& out,
                                   std::ostream& err) {
  CLI::App app{"Drive five- and nine-output USB relay boards.", "mirdane"};
  app.footer(footer());
  app.set_version_flag("--version", MIRDANE_VERSION_TEXT);
  // The first action's name ends the global part; the rest is split into actions below.
  app.prefix_command();
  app.formatter(std::make_shared<UsageFormatter>(
      "mirdane [OPTIONS] ACTION [ARGUMENTS...] [ACTION [ARGUMENTS...]]..."));

  CommandLine line;
  addGlobalFlags(app, line);
  bool completion = false;
  app.add_flag("--bash-completion", completion,
               "Print a bash completion script for mirdane: source <(mirdane --bash-completion)");
  try {
    app.parse(argc, argv);
    if (completion) {
      out << bashCompletionScript();
      return ParsedCommandLine{std::nullopt, 0};
    }
    line.actions = parseActions(app.remaining(), line, out, err);
    if (line.trace && !line.simulate) {
      throw UsageError("--trace shows the reports of simulated boards: use it with --simulate");
    }
  } catch (const ParseEnds& end) {
    return ParsedCommandLine{std::nullopt, end.exitCode};
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return ParsedCommandLine{std::nullopt, app.exit(e, out, err)};
    err << "mirdane: " << e.what() << '\n';
    return ParsedCommandLine{std::nullopt, kExitUsage};
  } catch (const common::InvalidValue& e) {
    err << "mirdane: " << e.what()
        << "\nRun 'mirdane --help' for the actions and their arguments.\n";
    return ParsedCommandLine{std::nullopt, kExitUsage};
  }
  return ParsedCommandLine{std::move(line), 0};
}

}  // namespace mirdane::cli
