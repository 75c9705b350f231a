// The built program, run as a user runs it: its output, its messages and its exit status.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// Runs a shell command with standard output and error to files of their own.
Result runProgramCommand(const std::string& command) {
  // Named per test and per run, so tests running side by side keep apart.
  static int runs = 0;
  const std::string stem = ::testing::TempDir() + "mirdane-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                           std::to_string(getpid()) + "-" + std::to_string(++runs);
  const std::string out = stem + ".out";
  const std::string err = stem + ".err";
  const std::string redirected = "(" + command + ") >'" + out + "' 2>'" + err + "'";
  const int raw = std::system(redirected.c_str());
  Result result;
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = contentsOf(out);
  result.err = contentsOf(err);
  return result;
}

// "mirdane <arguments>", with `environment` (VAR=value ...) before it and `then` after it.
Result runProgram(const std::string& arguments, const std::string& environment = "",
                  const std::string& then = "") {
  return runProgramCommand(environment + " '" + MIRDANE_PROGRAM + "' " + arguments + then);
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
                               "  " + (series == 0 ? "5" : "9") + " outputs  sim:hidraw-" +
                               std::to_string(series) + "-" + std::to_string(board) + "\n";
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
  EXPECT_TRUE(contains(r.out, "write one  sim:hidraw-0-1\n")) << r.out;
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
  // The simulated library puts only the boards MIRDANE_SIM_BOARDS names on its bus.
  const Result r = runProgram("--simulate get 0:1 get 1:3", "MIRDANE_SIM_BOARDS=0:1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "board 0:1 (5 outputs): 1=off 2=off 3=off 4=off 5=off\n");
  EXPECT_EQ(r.err, "board 1:3 is not present or does not answer\n") << r.err;
  const Result none = runProgram("--simulate list", "MIRDANE_SIM_BOARDS=none");
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "no boards present\n");
}

// Without --simulate the program loads libmirdane.so; the machines the suite runs on have no
// boards attached (boards faked under umockdev are tests/linux's).
TEST(Program, TheRealLibraryWithNoBoardsSaysSo) {
  const Result list = runProgram("list");
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "no boards present\n");
  const Result get = runProgram("--json get 1:2");
  EXPECT_EQ(get.status, 1);
  EXPECT_EQ(get.out,
            "{\"ok\":false,\"actions\":[],\"error\":\"board 1:2 is not present or does not "
            "answer\"}\n");
}

TEST(Program, ToggleAndPulseWithinOneRun) {
  const Result r =
      runProgram("--simulate toggle 0:2 4 get 0:2 toggle 0:2 4 pulse 1:1 9 20ms get 1:1");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "board 0:2: output 4 on\n"
            "board 0:2 (5 outputs): 1=off 2=off 3=off 4=on 5=off\n"
            "board 0:2: output 4 off\n"
            "board 1:1: output 9 on for 20ms\n"
            "board 1:1: output 9 off\n"
            "board 1:1 (9 outputs): 1=off 2=off 3=off 4=off 5=off 6=off 7=off 8=off 9=off\n");
}

// The document is read back by Python's own JSON parser, and its fields checked there.
TEST(Program, JsonIsOneDocumentAPythonScriptCanRead) {
  const std::string check =
      "import json,sys; d=json.load(sys.stdin); a=d['actions']; "
      "assert d['ok'] is True and 'error' not in d, d; "
      "assert [x['action'] for x in a] == ['list','set','get'], a; "
      "assert a[0]['present'] == 2 and [b['board'] for b in a[0]['boards']] == ['0:4','1:5'], a; "
      "assert a[0]['boards'][1]['path'] == 'sim:hidraw-1-5', a; "
      "assert a[2]['states'] == [0,0,0,0,0,0,0,1,0] and a[2]['outputs'] == 9, a; "
      "print('checked')";
  const Result r = runProgram("--simulate --json --trace list set 1:5 8 on get 1:5",
                              "MIRDANE_SIM_BOARDS=0:4,1:5", " | python3 -c \"" + check + "\"");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "checked\n") << r.err;
  // The trace goes to standard error, so the document stands alone.
  EXPECT_TRUE(contains(r.err, "write one  sim:hidraw-1-5\n")) << r.err;

  const std::string failedCheck =
      "import json,sys; d=json.load(sys.stdin); "
      "assert d == {'ok': False, 'actions': [], "
      "'error': 'board 0:1 is not present or does not answer'}, d; print('checked')";
  const Result failed = runProgram("--simulate --json get 0:1", "MIRDANE_SIM_BOARDS=none",
                                   " | python3 -c \"" + failedCheck + "\"");
  EXPECT_EQ(failed.out, "checked\n") << failed.err;
}

// The program started with its output on a pipe, so a test can watch it while it runs.
struct RunningProgram {
  pid_t pid = -1;
  int out = -1;  // the program's standard output and standard error, merged
  std::string seen;

  explicit RunningProgram(const std::vector<std::string>& arguments) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(pipeEnds[1], 1);
      dup2(pipeEnds[1], 2);
      close(pipeEnds[0]);
      close(pipeEnds[1]);
      std::vector<char*> argv{const_cast<char*>(MIRDANE_PROGRAM)};
      for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(MIRDANE_PROGRAM, argv.data());
      _exit(127);
    }
    close(pipeEnds[1]);
    out = pipeEnds[0];
  }
  ~RunningProgram() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }

  // Reads until `text` has appeared or the output ends; false after a minute without it.
  bool readUntil(const std::string& text) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!contains(seen, text)) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      pollfd ready{out, POLLIN, 0};
      if (poll(&ready, 1, 1000) <= 0) continue;
      char buffer[4096];
      const ssize_t got = read(out, buffer, sizeof buffer);
      if (got <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

  // The exit status once the program ended; -1 if it did not end within a minute or was killed.
  int exitStatus() {
    readUntil("\x01(never printed)");  // to the end of its output
    int status = 0;
    const pid_t ended = waitpid(pid, &status, 0);
    pid = -1;
    return ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// Ctrl-C (SIGINT) or SIGTERM during an hour's pulse: the wait wakes at once, the output is
// switched off (the trace shows the write and the board's acceptance), no further action runs.
TEST(Program, AnInterruptedPulseSwitchesItsOutputOff) {
  const struct {
    int signal;
    int status;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    RunningProgram program({"--simulate", "--trace", "pulse", "0:3", "4", "60min", "get", "0:3"});
    ASSERT_GT(program.pid, 0);
    ASSERT_TRUE(program.readUntil("board 0:3: output 4 on for 60min\n")) << program.seen;
    ASSERT_EQ(kill(program.pid, c.signal), 0);
    EXPECT_EQ(program.exitStatus(), c.status) << program.seen;
    std::string off = "write one  sim:hidraw-0-3";
    const std::size_t afterOn = program.seen.find("board 0:3: output 4 on for 60min\n");
    const std::size_t offAt = program.seen.find(off, afterOn);
    ASSERT_NE(offAt, std::string::npos) << program.seen;
    std::string offRequest = "\n  -> 00 33 03 00";
    for (int i = 0; i < 61; ++i) offRequest += " ff";
    EXPECT_TRUE(contains(program.seen.substr(offAt), offRequest + "\n  <- 00 33 00 "))
        << program.seen;
    EXPECT_TRUE(contains(program.seen, "board 0:3: output 4 off (interrupted)\n")) << program.seen;
    EXPECT_TRUE(contains(program.seen, "interrupted during 'pulse 0:3 4 60min'\n"));
    EXPECT_TRUE(contains(program.seen, "stopped: 1 action was not run\n"));
    EXPECT_FALSE(contains(program.seen, "board 0:3 (5 outputs)")) << program.seen;
  }
}

// The library is looked for beside the program first: a broken one there is reported, not
// passed over.
TEST(Program, TheLibraryBesideTheProgramComesFirst) {
  namespace fs = std::filesystem;
  const fs::path folder =
      fs::path(::testing::TempDir()) / ("mirdane-beside-" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::copy_file(MIRDANE_PROGRAM, folder / "mirdane");
  std::ofstream(folder / "libmirdane-sim.so.1") << "not a library\n";
  const std::string command = "'" + (folder / "mirdane").string() + "' --simulate list 2>&1";
  std::string shown;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) shown += buffer;
    const int status = pclose(pipe);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);
  }
  EXPECT_TRUE(contains(shown, "mirdane: cannot load libmirdane-sim.so.1: " +
                                  (folder / "libmirdane-sim.so.1").string()))
      << shown;
  fs::remove_all(folder);
}

// The completion script works in bash: each case is the line typed so far and what a Tab offers.
TEST(Program, BashCompletionOffersWhatTheActionTakes) {
  const struct {
    const char* line;
    const char* offered;
  } cases[] = {
      {"mirdane ", "list get set set-all toggle pulse"},
      {"mirdane se", "set set-all"},
      {"mirdane --j", "--json"},
      {"mirdane get ", "0:1 0:2 0:3 0:4 0:5 1:1 1:2 1:3 1:4 1:5"},
      // bash replaces only what follows the colon.
      {"mirdane get 1:", "1 2 3 4 5"},
      {"mirdane set 0:2 ", "1 2 3 4 5"},
      {"mirdane set 1:2 ", "1 2 3 4 5 6 7 8 9"},
      {"mirdane set 1:2 9 ", "on off"},
      {"mirdane set 1:2 9 on ", "list get set set-all toggle pulse"},
      {"mirdane --simulate toggle 1:5 ", "1 2 3 4 5 6 7 8 9"},
      {"mirdane pulse 0:1 3 ", "100ms 500ms 1s 2s 1min"},
      {"mirdane set-all 0:1 on o", "on off"},
      {"mirdane set-all 0:1 on off g", "get"},
      {"mirdane list g", "get"},
  };
  for (const auto& c : cases) {
    const std::string script = "source <('" + std::string(MIRDANE_PROGRAM) +
                               "' --bash-completion); COMP_LINE='" + c.line +
                               "'; COMP_POINT=${#COMP_LINE}; _mirdane; echo \"${COMPREPLY[*]}\"";
    const std::string file =
        ::testing::TempDir() + "mirdane-completion-" + std::to_string(getpid()) + ".sh";
    std::ofstream(file) << script << '\n';
    const Result r = runProgramCommand("bash '" + file + "'");
    EXPECT_EQ(r.status, 0) << c.line << "\n" << r.err;
    EXPECT_EQ(r.out, c.offered + std::string("\n")) << c.line << "\n" << r.err;
  }
}

TEST(Program, HelpListsActionsAndFlags) {
  const Result r = runProgram("--help");
  EXPECT_EQ(r.status, 0);
  for (const char* word : {"list", "get", "set-all", "--simulate", "--trace", "SERIES:BOARD"}) {
    EXPECT_TRUE(contains(r.out, word)) << word << "\n" << r.out;
  }
}

}  // namespace
