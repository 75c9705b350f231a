#include "command_line.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "cli_test_support.h"

namespace mirdane::cli {
namespace {

using testing::parseWords;

TEST(CommandLine, ActionsKeepTheirOrderAndArguments) {
  const ParsedCommandLine parsed = parseWords("--simulate set 0:1 3 on get 0:1").parsed;
  ASSERT_TRUE(parsed.commandLine);
  const CommandLine& line = *parsed.commandLine;
  EXPECT_TRUE(line.simulate);
  EXPECT_FALSE(line.trace);
  ASSERT_EQ(line.actions.size(), 2u);

  const Action& set = line.actions[0];
  EXPECT_EQ(set.kind, ActionKind::kSet);
  EXPECT_EQ(set.board, (BoardAddress{0, 1}));
  EXPECT_EQ(set.output, 3);
  EXPECT_EQ(set.state, 1);
  EXPECT_EQ(set.text, "set 0:1 3 on");

  const Action& get = line.actions[1];
  EXPECT_EQ(get.kind, ActionKind::kGet);
  EXPECT_EQ(get.board, (BoardAddress{0, 1}));
  EXPECT_EQ(get.text, "get 0:1");
}

TEST(CommandLine, AnActionMayRepeatWithItsOwnArguments) {
  const std::vector<Action> actions =
      testing::actionsFrom("get 0:1 list set 1:2 9 off get 1:5 set 0:3 1 1 list");
  const struct {
    ActionKind kind;
    BoardAddress board;
  } expected[] = {{ActionKind::kGet, {0, 1}}, {ActionKind::kList, {}},
                  {ActionKind::kSet, {1, 2}}, {ActionKind::kGet, {1, 5}},
                  {ActionKind::kSet, {0, 3}}, {ActionKind::kList, {}}};
  ASSERT_EQ(actions.size(), std::size(expected));
  for (std::size_t i = 0; i < actions.size(); ++i) {
    EXPECT_EQ(actions[i].kind, expected[i].kind) << i;
    if (expected[i].kind != ActionKind::kList) {
      EXPECT_EQ(actions[i].board, expected[i].board) << i;
    }
  }
  EXPECT_EQ(actions[2].output, 9);
  EXPECT_EQ(actions[2].state, 0);
  EXPECT_EQ(actions[4].output, 1);
  EXPECT_EQ(actions[4].state, 1);
}

TEST(CommandLine, SetAllTakesTheStatesUpToTheNextAction) {
  const std::vector<Action> actions =
      testing::actionsFrom("set-all 1:2 1 0 1 0 1 0 1 0 1 set-all 0:4 on off ON 0 off get 1:2");
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0].kind, ActionKind::kSetAll);
  EXPECT_EQ(actions[0].board, (BoardAddress{1, 2}));
  EXPECT_EQ(actions[0].values, (std::vector<std::uint8_t>{1, 0, 1, 0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(actions[1].board, (BoardAddress{0, 4}));
  EXPECT_EQ(actions[1].values, (std::vector<std::uint8_t>{1, 0, 1, 0, 0}));
  EXPECT_EQ(actions[1].text, "set-all 0:4 on off ON 0 off");
  EXPECT_EQ(actions[2].kind, ActionKind::kGet);
}

TEST(CommandLine, ToggleAndPulseTakeAnOutputAndADuration) {
  const std::vector<Action> actions =
      testing::actionsFrom("toggle 1:3 9 pulse 0:2 5 500ms pulse 1:1 1 1.5s toggle 0:1 1");
  ASSERT_EQ(actions.size(), 4u);
  EXPECT_EQ(actions[0].kind, ActionKind::kToggle);
  EXPECT_EQ(actions[0].board, (BoardAddress{1, 3}));
  EXPECT_EQ(actions[0].output, 9);
  EXPECT_EQ(actions[0].text, "toggle 1:3 9");
  EXPECT_EQ(actions[1].kind, ActionKind::kPulse);
  EXPECT_EQ(actions[1].board, (BoardAddress{0, 2}));
  EXPECT_EQ(actions[1].output, 5);
  EXPECT_EQ(actions[1].duration, std::chrono::milliseconds(500));
  EXPECT_EQ(actions[1].text, "pulse 0:2 5 500ms");
  EXPECT_EQ(actions[2].duration, std::chrono::milliseconds(1500));
  EXPECT_EQ(actions[3].kind, ActionKind::kToggle);
}

TEST(CommandLine, FlagsMayStandAnywhere) {
  for (const char* words :
       {"--trace --simulate --json get 0:1", "get 0:1 --trace --json --simulate",
        "--trace get 0:1 --simulate --json", "set 0:1 2 on --simulate --json --trace",
        "pulse 0:1 2 1s --json --simulate --trace"}) {
    const ParsedCommandLine parsed = parseWords(words).parsed;
    ASSERT_TRUE(parsed.commandLine) << words;
    EXPECT_TRUE(parsed.commandLine->simulate) << words;
    EXPECT_TRUE(parsed.commandLine->trace) << words;
    EXPECT_TRUE(parsed.commandLine->json) << words;
    EXPECT_EQ(parsed.commandLine->actions.size(), 1u) << words;
  }
  const ParsedCommandLine plain = parseWords("get 0:1").parsed;
  ASSERT_TRUE(plain.commandLine);
  EXPECT_FALSE(plain.commandLine->simulate || plain.commandLine->trace || plain.commandLine->json);
}

TEST(CommandLine, MistakesNameTheValueAndRunNothing) {
  const struct {
    const char* words;
    const char* message;
  } cases[] = {
      {"set 0:1 7 on", "output 7 is out of range for a five-output board (1-5)"},
      {"set 1:1 10 on", "output 10 is out of range for a nine-output board (1-9)"},
      {"get 2:1", "series 2 is out of range (0 = five-output, 1 = nine-output)"},
      {"get 0:6", "board number 6 is out of range (1-5)"},
      {"get 0-1", "'0-1' is not a board address (SERIES:BOARD, e.g. 0:1)"},
      {"set-all 1:1 1 0 1 0 1", "set-all on a nine-output board needs 9 values, got 5"},
      {"set-all 0:1", "set-all on a five-output board needs 5 values, got 0"},
      {"set 0:1 3 maybe", "'maybe' is not a state (on, off, 1, 0)"},
      // The later action is wrong: the earlier one must not run either.
      {"set 0:1 3 on get 1:9", "board number 9 is out of range (1-5)"},
      // A word missing before the next action.
      {"set 0:1 3 get 0:1", "state is required (set SERIES:BOARD OUTPUT STATE)"},
      {"set 0:1 3", "state is required (set SERIES:BOARD OUTPUT STATE)"},
      {"get", "board is required (get SERIES:BOARD)"},
      {"", "no action given: list, get, set, set-all, toggle, pulse"},
      {"--simulate", "no action given: list, get, set, set-all, toggle, pulse"},
      {"switch 0:1", "'switch' is not an action (list, get, set, set-all, toggle, pulse)"},
      {"toggle 0:1 6", "output 6 is out of range for a five-output board (1-5)"},
      {"toggle 1:1", "output is required (toggle SERIES:BOARD OUTPUT)"},
      {"toggle 0:1 2 on", "on"},
      {"pulse 1:2 10 1s", "output 10 is out of range for a nine-output board (1-9)"},
      {"pulse 0:1 2", "duration is required (pulse SERIES:BOARD OUTPUT DURATION)"},
      {"pulse 0:1 2 0ms", "duration 0ms is out of range (1ms to 60min)"},
      {"pulse 0:1 2 2h", "'2h' is not a duration (a number and a unit: ms, s or min"},
      {"pulse 0:1 2 500", "'500' is not a duration"},
      {"pulse 0:1 2 61min get 0:1", "duration 61min is out of range (1ms to 60min)"},
      {"--trace get 0:1", "--trace shows the reports of simulated boards: use it with --simulate"},
      {"--fast list", "unknown option --fast"},
      {"get 0:1 --fast", "--fast"},
      {"list 0:1", "0:1"},
  };
  for (const auto& c : cases) {
    const testing::ParseRun run = parseWords(c.words);
    EXPECT_FALSE(run.parsed.commandLine) << c.words;
    EXPECT_EQ(run.parsed.exitCode, kExitUsage) << c.words;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.words << "\n" << run.err;
    EXPECT_NE(run.err.find("--help"), std::string::npos) << c.words;
    EXPECT_EQ(run.out, "") << c.words;
  }
}

TEST(CommandLine, HelpDescribesTheActionsAndFlags) {
  const testing::ParseRun run = parseWords("--help");
  EXPECT_FALSE(run.parsed.commandLine);
  EXPECT_EQ(run.parsed.exitCode, 0);
  for (const char* word : {"list", "get", "set", "set-all", "toggle SERIES:BOARD OUTPUT",
                           "pulse SERIES:BOARD OUTPUT DURATION", "--simulate", "--trace", "--json",
                           "--bash-completion", "SERIES:BOARD", "Exit status", "130"}) {
    EXPECT_NE(run.out.find(word), std::string::npos) << word;
  }
  EXPECT_EQ(run.err, "");
}

TEST(CommandLine, EachActionHasItsOwnHelp) {
  const struct {
    const char* words;
    const char* usage;
  } cases[] = {{"set --help", "mirdane set SERIES:BOARD OUTPUT STATE"},
               {"set-all --help", "mirdane set-all SERIES:BOARD STATE..."},
               {"get --help", "mirdane get SERIES:BOARD"},
               {"toggle --help", "mirdane toggle SERIES:BOARD OUTPUT"},
               {"pulse --help", "mirdane pulse SERIES:BOARD OUTPUT DURATION"}};
  for (const auto& c : cases) {
    const testing::ParseRun run = parseWords(c.words);
    EXPECT_FALSE(run.parsed.commandLine) << c.words;
    EXPECT_EQ(run.parsed.exitCode, 0) << c.words;
    EXPECT_NE(run.out.find(c.usage), std::string::npos) << c.words << "\n" << run.out;
  }
}

// The first line of the project's VERSION file.
std::string projectVersion() {
  std::ifstream file(MIRDANE_VERSION_FILE);
  std::string version;
  std::getline(file, version);
  return version;
}

TEST(CommandLine, VersionIsTheProjectsWhereverHelpWorks) {
  const std::string version = projectVersion();
  ASSERT_FALSE(version.empty());
  for (const char* words :
       {"--version", "--simulate --version", "list --version", "--simulate list --version",
        "get 0:1 --version", "set --version", "set-all 1:2 --version", "get 0:1 list --version",
        "-- list --version", "toggle 0:1 --version", "pulse --version"}) {
    SCOPED_TRACE(words);
    const testing::ParseRun run = parseWords(words);
    EXPECT_FALSE(run.parsed.commandLine);
    EXPECT_EQ(run.parsed.exitCode, 0);
    EXPECT_EQ(run.out, version + "\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST(CommandLine, DoubleDashEndsTheOptions) {
  const struct {
    const char* words;
    bool simulate;
    ActionKind kind;
  } cases[] = {{"-- list", false, ActionKind::kList},
               {"--simulate -- set 0:1 3 on", true, ActionKind::kSet}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    const testing::ParseRun run = parseWords(c.words);
    ASSERT_TRUE(run.parsed.commandLine) << run.err;
    EXPECT_EQ(run.parsed.commandLine->simulate, c.simulate);
    ASSERT_EQ(run.parsed.commandLine->actions.size(), 1u);
    EXPECT_EQ(run.parsed.commandLine->actions[0].kind, c.kind);
  }
  EXPECT_EQ(parseWords("--").parsed.exitCode, kExitUsage) << "still needs an action";
}

TEST(CommandLine, BashCompletionPrintsTheScriptAndRunsNothing) {
  const testing::ParseRun run = parseWords("--bash-completion");
  EXPECT_FALSE(run.parsed.commandLine);
  EXPECT_EQ(run.parsed.exitCode, 0);
  EXPECT_NE(run.out.find("complete -F _mirdane mirdane\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace mirdane::cli
