/*
 * Checks how a row of words becomes an ordered list of actions plus flags, and how a bad row is
 * refused. The tests go through parseWords or actionsFrom and look only at the parse result and
 * the captured text, so no action runs and no board is needed. A good line fills commandLine.
 * Otherwise commandLine stays empty and exitCode tells why: 0 for help, version or the completion
 * script, kExitUsage for a mistake.
 */
#include "command_line.h"

#include <gtest/gtest.h>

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
  // States are stored as numbers: on becomes 1 here, and off becomes 0 in the next test. The text
  // keeps the word as typed.
  EXPECT_EQ(set.state, 1);
  EXPECT_EQ(set.text, "set 0:1 3 on");

  const Action& get = line.actions[1];
  EXPECT_EQ(get.kind, ActionKind::kGet);
  EXPECT_EQ(get.board, (BoardAddress{0, 1}));
  EXPECT_EQ(get.text, "get 0:1");
}

TEST(CommandLine, AnActionMayRepeatWithItsOwnArguments) {
  // In 'set 0:3 1 1 list' the first 1 is the output and the second the state, so the same word is
  // read by its position. actionsFrom throws with the parser's message if the line is refused, so
  // no check for an empty result is needed here.
  const std::vector<Action> actions =
      testing::actionsFrom("get 0:1 list set 1:2 9 off get 1:5 set 0:3 1 1 list");
  const struct {
    ActionKind kind;
    BoardAddress board;
  } expected[] = {{ActionKind::kGet, {0, 1}}, {ActionKind::kList, {}},
                  {ActionKind::kSet, {1, 2}}, {ActionKind::kGet, {1, 5}},
                  {ActionKind::kSet, {0, 3}}, {ActionKind::kList, {}}};
  // Must stop the test on a mismatch, since the loop and the fixed indexes below read both lists
  // by position.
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
  // The number of states follows from the series: nine for 1:2, five for 0:4. The second set-all
  // and the get each start a new action instead of being read as a state. 'on off ON 0 off' gives
  // 1, 0, 1, 0, 0, so capitals are accepted and words and digits may be mixed.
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
  // A duration is a number with its unit attached, and the number may have a fraction: 1.5s is 1.5
  // times 1000, so exactly 1500 ms.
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
  // The rows put the three flags before, after and around the action. A flag must neither end the
  // action nor count as one of its words, hence exactly one action per row.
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
  EXPECT_FALSE(plain.commandLine->simulate || plain.commandLine->trace || plain.commandLine->json ||
               plain.commandLine->fresh);
  // fresh has its own rows because it is accepted only together with --simulate, in either order;
  // --fresh alone is refused in the next test.
  for (const char* words : {"--simulate --fresh list", "list --fresh --simulate"}) {
    const ParsedCommandLine fresh = parseWords(words).parsed;
    ASSERT_TRUE(fresh.commandLine) << words;
    EXPECT_TRUE(fresh.commandLine->fresh) << words;
  }
}

TEST(CommandLine, MistakesNameTheValueAndRunNothing) {
  // Where a wrong word stands decides how it is read. After two of five states 'setall' is taken
  // as a bad state, while 'toggel' after the fifth is taken as a mistyped action. A valid action
  // name ends the arguments before it, so 'set 0:1 3 get 0:1' lacks a state rather than having
  // 'get' as a bad one.
  const struct {
    const char* words;
    // A piece of the expected error output, so a row may give just the telling part. A line break
    // at the end also pins where the message stops: for 'switch 0:1' nothing may follow the list
    // of actions, so no 'did you mean' is offered.
    const char* message;
  } cases[] = {
      {"set 0:1 7 on", "output 7 is out of range for a five-output board (1-5)"},
      {"set 1:1 10 on", "output 10 is out of range for a nine-output board (1-9)"},
      {"get 2:1", "series 2 is out of range (0 = five-output, 1 = nine-output)"},
      {"get 0:6", "board number 6 is out of range (1-5)"},
      {"--simulate get 1:6", "board number 6 is out of range (1-5)"},
      {"get 0-1", "'0-1' is not a board address (SERIES:BOARD, e.g. 0:1)"},
      {"set-all 1:1 1 0 1 0 1", "set-all on a nine-output board needs 9 values, got 5"},
      {"set-all 0:1", "set-all on a five-output board needs 5 values, got 0"},
      {"set 0:1 3 maybe", "'maybe' is not a state (on, off, 1, 0)"},
      // The later action is wrong: the earlier one must not run either.
      {"set 0:1 3 on get 1:9", "board number 9 is out of range (1-5)"},
      {"--simulate set 0:1 1 on set 0:1 9 on", "output 9 is out of range"},
      // A word missing before the next action.
      {"set 0:1 3 get 0:1", "state is required (set SERIES:BOARD OUTPUT STATE)"},
      {"set 0:1 3", "state is required (set SERIES:BOARD OUTPUT STATE)"},
      {"get", "board is required (get SERIES:BOARD)"},
      {"", "no action given: list, get, set, set-all, toggle, pulse"},
      {"--simulate", "no action given: list, get, set, set-all, toggle, pulse"},
      {"switch 0:1", "'switch' is not an action (list, get, set, set-all, toggle, pulse)\n"},
      // A mistyped action after a valid one is named, with the action it is nearest to.
      {"get 0:1 sett 0:1 3 on",
       "'get 0:1' takes no more words (get SERIES:BOARD), and 'sett' is not an action (list, get, "
       "set, set-all, toggle, pulse); did you mean 'set'?\n"},
      {"sett 0:1 3 on",
       "'sett' is not an action (list, get, set, set-all, toggle, pulse); did you "
       "mean 'set'?\n"},
      {"list lsit",
       "'list' takes no more words (list), and 'lsit' is not an action (list, get, "
       "set, set-all, toggle, pulse); did you mean 'list'?\n"},
      {"set 0:1 1 on pluse 0:1 2 1s", "did you mean 'pulse'?\n"},
      {"set-all 0:1 1 0 1 0 1 toggel 0:1 2",
       "'set-all 0:1 1 0 1 0 1' takes no more words (set-all SERIES:BOARD STATE...), and 'toggel' "
       "is not an action (list, get, set, set-all, toggle, pulse); did you mean 'toggle'?\n"},
      {"set-all 0:1 1 0 setall 0:1 1", "'setall' is not a state (on, off, 1, 0)"},
      {"get 0:1 0:2",
       "'get 0:1' takes no more words (get SERIES:BOARD), and '0:2' is not an "
       "action (list, get, set, set-all, toggle, pulse)\n"},
      {"toggle 0:1 6", "output 6 is out of range for a five-output board (1-5)"},
      {"toggle 1:1", "output is required (toggle SERIES:BOARD OUTPUT)"},
      {"toggle 0:1 2 on",
       "'toggle 0:1 2' takes no more words (toggle SERIES:BOARD OUTPUT), and "
       "'on' is not an action"},
      {"pulse 1:2 10 1s", "output 10 is out of range for a nine-output board (1-9)"},
      {"pulse 0:1 2", "duration is required (pulse SERIES:BOARD OUTPUT DURATION)"},
      {"pulse 0:1 2 0ms", "duration 0ms is out of range (1ms to 60min)"},
      {"pulse 0:1 2 2h", "duration 2h is out of range (1ms to 60min)"},
      {"pulse 0:1 2 2d", "'2d' is not a duration from 1ms to 60min (a number and a unit: ms"},
      {"pulse 0:1 2 500", "'500' is not a duration"},
      {"pulse 0:1 2 61min get 0:1", "duration 61min is out of range (1ms to 60min)"},
      {"--trace get 0:1", "--trace shows the reports of simulated boards: use it with --simulate"},
      {"--fast list", "unknown option --fast"},
      // A flag a typo or two away is named, before or after an action.
      {"--jsno list", "unknown option --jsno; did you mean --json?"},
      {"list --smulate", "unknown option --smulate; did you mean --simulate?"},
      {"get 0:1 --tarce=1", "unknown option --tarce; did you mean --trace?"},
      {"-x list", "unknown option -x\n"},
      {"--fresh list", "--fresh switches the simulated boards off: use it with --simulate"},
      {"get 0:1 --fast", "--fast"},
      {"list 0:1", "'list' takes no more words (list), and '0:1' is not an action"},
  };
  for (const auto& c : cases) {
    const testing::ParseRun run = parseWords(c.words);
    // No part of a refused line is handed out: in 'set 0:1 3 on get 1:9' the valid set comes
    // first, yet there is no commandLine from which it could run.
    EXPECT_FALSE(run.parsed.commandLine) << c.words;
    EXPECT_EQ(run.parsed.exitCode, kExitUsage) << c.words;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.words << "\n" << run.err;
    EXPECT_NE(run.err.find("--help"), std::string::npos) << c.words;
    EXPECT_EQ(run.out, "") << c.words;
    // The message alone, for a JSON document.
    EXPECT_EQ(run.err, "mirdane: " + run.parsed.error +
                           "\nRun 'mirdane --help' for the actions and their arguments.\n");
  }
}

// Whether the mistake is to be told as a JSON document, and which library --version loads, is
// known even when the rest of the command line is wrong: the flags count wherever they stand
// before "--".
TEST(CommandLine, JsonAndSimulateAreKnownDespiteAMistake) {
  // Every row is refused, so the flags are read from parsed itself and not from the empty
  // commandLine. In 'get 0:9 --simulate --json' both flags stand after the bad board and still
  // count. In 'get 0:9 --simulate -- --json' the double dash comes between them, giving simulate
  // true and json false.
  const struct {
    const char* words;
    bool json;
    bool simulate;
  } cases[] = {{"--json get 0:9", true, false},      {"get 0:9 --simulate --json", true, true},
               {"--simulate sett 0:1", false, true}, {"--json --fast", true, false},
               {"-- get 0:9 --json", false, false},  {"get 0:9 --simulate -- --json", false, true}};
  for (const auto& c : cases) {
    const testing::ParseRun run = parseWords(c.words);
    EXPECT_EQ(run.parsed.exitCode, kExitUsage) << c.words;
    EXPECT_EQ(run.parsed.json, c.json) << c.words;
    EXPECT_EQ(run.parsed.simulate, c.simulate) << c.words;
  }
}

TEST(CommandLine, HelpDescribesTheActionsAndFlags) {
  const testing::ParseRun run = parseWords("--help");
  EXPECT_FALSE(run.parsed.commandLine);
  EXPECT_EQ(run.parsed.exitCode, 0);
  for (const char* word :
       {"list", "get", "set", "set-all", "toggle SERIES:BOARD OUTPUT",
        "pulse SERIES:BOARD OUTPUT DURATION", "--simulate", "--trace", "--json",
        "--bash-completion", "SERIES:BOARD", "Exit status", "130",
        // Where the simulated states live, and how to start afresh.
        "MIRDANE_SIM_STATE", "mirdane-sim-state", "mirdaned --simulate", "--fresh"}) {
    EXPECT_NE(run.out.find(word), std::string::npos) << word;
  }
  EXPECT_EQ(run.out.find("for this run"), std::string::npos);
  EXPECT_EQ(run.err, "");
}

TEST(CommandLine, EachActionHasItsOwnHelp) {
  // 'get' without a board is a mistake, but 'get --help' is not: help is answered even though
  // required arguments are missing. The usage is matched together with its arguments, which tells
  // the help of set from that of set-all.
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

// --version is left to the program, which loads the library to tell its version too.
TEST(CommandLine, VersionIsAskedForWhereverHelpWorks) {
  // The rows include actions still lacking words, such as 'set --version' and 'pulse --version',
  // which would be refused without the flag.
  for (const char* words :
       {"--version", "--simulate --version", "list --version", "--simulate list --version",
        "get 0:1 --version", "set --version", "set-all 1:2 --version", "get 0:1 list --version",
        "toggle 0:1 --version", "pulse --version", "--version --simulate"}) {
    SCOPED_TRACE(words);
    const testing::ParseRun run = parseWords(words);
    EXPECT_FALSE(run.parsed.commandLine);
    // --help also gives an empty commandLine and exit code 0, so a caller has to look at this flag
    // to know that the version is wanted.
    EXPECT_TRUE(run.parsed.versionAsked);
    EXPECT_EQ(run.parsed.exitCode, 0);
    // The expected value is worked out from the row: true where the words contain --simulate, even
    // after --version as in the last row.
    EXPECT_EQ(run.parsed.simulate, std::string(words).find("--simulate") != std::string::npos);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
}

TEST(CommandLine, DoubleDashEndsTheOptions) {
  // A bare double dash is dropped and counts neither as an action nor as an argument; flags in
  // front of it keep their effect.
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

  // No word after it is a flag, wherever it stands; before it the flags still count.
  const struct {
    // What is reported depends on what was due in the word's place: an action name, nothing more,
    // or an output. 'set 0:1 -- -3 on' shows that one action may span the dash: -3 is read as the
    // output of the set begun before it and fails the range check, instead of being an unknown
    // option.
    const char* words;
    const char* message;
  } refused[] = {
      {"-- --json get 0:1", "'--json' is not an action (list, get, set, set-all, toggle, pulse)\n"},
      {"-- list --version", "'list' takes no more words (list), and '--version' is not an action"},
      {"-- get 0:1 --help", "'get 0:1' takes no more words (get SERIES:BOARD), and '--help' is"},
      {"get 0:1 -- get 0:2 --json", "'get 0:2' takes no more words"},
      {"set 0:1 -- -3 on", "output -3 is out of range"},
  };
  for (const auto& c : refused) {
    const testing::ParseRun run = parseWords(c.words);
    EXPECT_EQ(run.parsed.exitCode, kExitUsage) << c.words;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.words << "\n" << run.err;
  }
  const testing::ParseRun flagsBefore = parseWords("get 0:1 --json -- list");
  ASSERT_TRUE(flagsBefore.parsed.commandLine) << flagsBefore.err;
  EXPECT_TRUE(flagsBefore.parsed.commandLine->json);
  EXPECT_EQ(flagsBefore.parsed.commandLine->actions.size(), 2u);
}

TEST(CommandLine, BashCompletionPrintsTheScriptAndRunsNothing) {
  const testing::ParseRun run = parseWords("--bash-completion");
  EXPECT_FALSE(run.parsed.commandLine);
  EXPECT_EQ(run.parsed.exitCode, 0);
  // This line ties the _mirdane function to the command; without it bash would not call the
  // function to complete mirdane's arguments.
  EXPECT_NE(run.out.find("complete -F _mirdane mirdane\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace mirdane::cli
