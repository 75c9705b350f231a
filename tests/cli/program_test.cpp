// The built program, run as a user runs it: its output, its messages and its exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

std::string contentsOf(const std::string& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Result runProgram(const std::string& arguments) {
  // Named per test and per run, so tests running side by side keep apart.
  static int runs = 0;
  const std::string stem = ::testing::TempDir() + "mirdane-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                           std::to_string(++runs);
  const std::string out = stem + ".out";
  const std::string err = stem + ".err";
  const std::string command =
      std::string("'") + MIRDANE_PROGRAM + "' " + arguments + " >'" + out + "' 2>'" + err + "'";
  const int raw = std::system(command.c_str());
  Result result;
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = contentsOf(out);
  result.err = contentsOf(err);
  return result;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(Program, ListShowsAllTenSimulatedBoards) {
  const Result r = runProgram("--simulate list");
  EXPECT_EQ(r.status, 0) << r.err;
  for (int series = 0; series <= 1; ++series) {
    for (int board = 1; board <= 5; ++board) {
      const std::string line = "board " + std::to_string(series) + ":" + std::to_string(board) +
                               "  " + (series == 0 ? "5" : "9") + " outputs  \\\\?\\";
      EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
    }
  }
  EXPECT_TRUE(contains(r.out, "\n10 boards present\n")) << r.out;
}

TEST(Program, StatesWrittenReadBackWithinOneRun) {
  const struct {
    const char* arguments;
    const char* shown;
  } cases[] = {
      {"--simulate set 0:1 3 on get 0:1", "board 0:1 (5 outputs): 1=off 2=off 3=on 4=off 5=off\n"},
      {"--simulate set-all 1:2 1 0 1 0 1 0 1 0 1 get 1:2",
       "board 1:2 (9 outputs): 1=on 2=off 3=on 4=off 5=on 6=off 7=on 8=off 9=on\n"},
      // A new run starts from boards with every output off.
      {"--simulate get 0:1", "board 0:1 (5 outputs): 1=off 2=off 3=off 4=off 5=off\n"},
  };
  for (const auto& c : cases) {
    const Result r = runProgram(c.arguments);
    EXPECT_EQ(r.status, 0) << c.arguments << "\n" << r.err;
    EXPECT_TRUE(contains(r.out, c.shown)) << c.arguments << "\n" << r.out;
  }
}

TEST(Program, TraceShowsEveryReportInHex) {
  const Result r = runProgram("--simulate --trace set 0:1 3 on");
  EXPECT_EQ(r.status, 0) << r.err;
  std::string setRequest = "\n  -> 00 33 02 01";
  for (int i = 0; i < 61; ++i) setRequest += " ff";
  EXPECT_TRUE(contains(r.out, "write one  \\\\?\\")) << r.out;
  EXPECT_TRUE(contains(r.out, setRequest + "\n  <- 00 33 00 ")) << r.out;
  // The board was found first: the probe carries only its command.
  std::string probe = "\n  -> 00 31";
  for (int i = 0; i < 63; ++i) probe += " ff";
  EXPECT_TRUE(contains(r.out, probe + "\n  <- 00 31 05 ")) << r.out;
  EXPECT_TRUE(contains(r.out, "board 0:1: output 3 on\n")) << r.out;
}

TEST(Program, MistakesAreNamedAndNothingRuns) {
  const struct {
    const char* arguments;
    const char* message;
  } cases[] = {
      {"--simulate set 0:1 7 on", "output 7 is out of range for a five-output board (1-5)"},
      {"--simulate get 2:1", "series 2 is out of range (0 = five-output, 1 = nine-output)"},
      {"--simulate get 1:6", "board number 6 is out of range (1-5)"},
      {"--simulate set 0:1 3 maybe", "'maybe' is not a state (on, off, 1, 0)"},
      {"--simulate set-all 1:1 1 0 1 0 1", "set-all on a nine-output board needs 9 values, got 5"},
      {"--simulate set 0:1 1 on set 0:1 9 on", "output 9 is out of range"},
      {"--simulate", "no action given"},
  };
  for (const auto& c : cases) {
    const Result r = runProgram(c.arguments);
    EXPECT_EQ(r.status, 2) << c.arguments;
    EXPECT_TRUE(contains(r.err, c.message)) << c.arguments << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.arguments;
  }
}

TEST(Program, AbsentBoardFailsTheRun) {
  // Without --simulate the simulated build has no boards at all.
  const Result r = runProgram("get 1:3");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "board 1:3 is not present or does not answer\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "--simulate")) << r.err;
}

TEST(Program, HelpListsActionsAndFlags) {
  const Result r = runProgram("--help");
  EXPECT_EQ(r.status, 0);
  for (const char* word : {"list", "get", "set-all", "--simulate", "--trace", "SERIES:BOARD"}) {
    EXPECT_TRUE(contains(r.out, word)) << word << "\n" << r.out;
  }
}

}  // namespace
