#include "command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>
#include <string>

#include "argument_values.h"

namespace mirdane::cli {
namespace {

// The actions, in the order --help shows them.
struct Verb {
  const char* name;
  const char* usage;
  const char* description;
};
constexpr Verb kVerbs[] = {
    {"list", "list", "Show which of the ten boards are present"},
    {"get", "get SERIES:BOARD", "Show the output states of a board"},
    {"set", "set SERIES:BOARD OUTPUT STATE", "Switch one output on or off"},
    {"set-all", "set-all SERIES:BOARD STATE...", "Set every output of a board at once"},
};

const Verb* verbNamed(const std::string& word) {
  for (const Verb& verb : kVerbs) {
    if (word == verb.name) return &verb;
  }
  return nullptr;
}

std::string footer() {
  std::string text = "Actions (one or more, run in the order given):\n";
  for (const Verb& verb : kVerbs) {
    std::string usage = "  " + std::string(verb.usage);
    usage.resize(std::max<std::size_t>(usage.size() + 2, 34), ' ');
    text += usage + verb.description + '\n';
  }
  text += R"(
Boards are addressed as SERIES:BOARD: series 0 has five outputs, series 1 nine;
board numbers run from 1 to 5. States are on, off, 1 or 0. A board opened by one
action stays open until the last action has run. ACTION --help describes an action.

Examples:
  mirdane list
  mirdane set 0:1 3 on get 0:1
  mirdane --simulate --trace set-all 1:2 1 0 1 0 1 0 1 0 1 get 1:2

Exit status: 0 when every action succeeded, 1 when a board was absent, refused or did
not answer, 2 when the command line was wrong (then nothing is run).)";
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
               "Run against simulated boards: all ten present, states kept for this run");
  app.add_flag("--trace", line.trace,
               "Print every report exchanged with a board, in hex (simulated build only)");
}

// Parses one action's words (its name first) with a CLI11 app of its own.
Action parseAction(const Verb& verb, const std::vector<std::string>& words, CommandLine& line,
                   std::ostream& out, std::ostream& err) {
  CLI::App app{verb.description, std::string("mirdane ") + verb.name};
  app.formatter(std::make_shared<UsageFormatter>(std::string("mirdane ") + verb.usage));
  addGlobalFlags(app, line);
  app.set_version_flag("--version", MIRDANE_VERSION_TEXT);
  std::string board;
  std::string output;
  std::string state;
  std::vector<std::string> states;
  const std::string name = verb.name;
  if (name != "list") {
    app.add_option("board", board, "The board, e.g. 0:1")->required()->type_name("SERIES:BOARD");
  }
  if (name == "set") {
    app.add_option("output", output, "Output number: 1-5, or 1-9 on series 1")
        ->required()
        ->type_name("OUTPUT");
    app.add_option("state", state, "on, off, 1 or 0")->required()->type_name("STATE");
  }
  if (name == "set-all") {
    // Not required: a wrong count is reported with the number the board needs.
    app.add_option("states", states, "One state per output, output 1 first: 5 or 9")
        ->type_name("STATE");
  }

  try {
    app.parse(std::vector<std::string>(words.rbegin(), words.rend() - 1));
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) throw ParseEnds{app.exit(e, out, err)};
    throw UsageError(std::string(e.what()) + " (" + verb.usage + ")");
  }

  std::string text = name;
  for (auto word = words.begin() + 1; word != words.end(); ++word) {
    if (!word->empty() && word->front() != '-') text += ' ' + *word;
  }
  Action action;
  action.text = text;
  if (name == "list") return action;
  action.board = parseBoardAddress(board);
  if (name == "get") {
    action.kind = ActionKind::kGet;
  } else if (name == "set") {
    action.kind = ActionKind::kSet;
    action.output = parseOutput(output, action.board);
    action.state = parseState(state);
  } else {
    action.kind = ActionKind::kSetAll;
    action.values = parseAllStates(states, action.board);
  }
  return action;
}

// Splits the words after the global flags into actions, each starting at an action's name.
std::vector<Action> parseActions(std::vector<std::string> words, CommandLine& line,
                                 std::ostream& out, std::ostream& err) {
  // "--" ends the options, as everywhere; what follows starts with an action.
  if (!words.empty() && words.front() == "--") words.erase(words.begin());
  if (words.empty()) throw UsageError("no action given: list, get, set or set-all");
  if (words.front().rfind('-', 0) == 0) throw UsageError("unknown option " + words.front());
  if (verbNamed(words.front()) == nullptr) {
    throw UsageError("'" + words.front() + "' is not an action (list, get, set, set-all)");
  }
  std::vector<Action> actions;
  auto start = words.begin();
  while (start != words.end()) {
    const auto end = std::find_if(start + 1, words.end(),
                                  [](const std::string& word) { return verbNamed(word); });
    actions.push_back(
        parseAction(*verbNamed(*start), std::vector<std::string>(start, end), line, out, err));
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
  try {
    app.parse(argc, argv);
    line.actions = parseActions(app.remaining(), line, out, err);
  } catch (const ParseEnds& end) {
    return ParsedCommandLine{std::nullopt, end.exitCode};
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return ParsedCommandLine{std::nullopt, app.exit(e, out, err)};
    err << "mirdane: " << e.what() << '\n';
    return ParsedCommandLine{std::nullopt, kExitUsage};
  } catch (const UsageError& e) {
    err << "mirdane: " << e.what()
        << "\nRun 'mirdane --help' for the actions and their arguments.\n";
    return ParsedCommandLine{std::nullopt, kExitUsage};
  }
  return ParsedCommandLine{std::move(line), 0};
}

}  // namespace mirdane::cli
