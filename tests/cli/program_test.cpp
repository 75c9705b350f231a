// The built program, run as a user runs it: its output, its messages and its exit status.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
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

// The mistakes themselves are the parse's, told in process (tests/cli/command_line_test.cpp); the
// program exits with 2, tells the mistake on standard error alone, and runs not even the actions
// before it.
TEST(Program, AMistakeEndsTheRunWithStatus2BeforeAnyActionRuns) {
  const Result r = runProgram("--simulate set 0:1 1 on set 0:1 9 on");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "mirdane: output 9 is out of range for a five-output board (1-5)\n"
            "Run 'mirdane --help' for the actions and their arguments.\n");
  EXPECT_EQ(r.out, "");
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
  EXPECT_EQ(
      get.out,
      "{\"ok\":false,\"status\":1,\"actions\":[],\"error\":\"board 1:2 is not present or does not "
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
      "assert d['ok'] is True and d['status'] == 0 and 'error' not in d, d; "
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
      "assert d == {'ok': False, 'status': 1, 'actions': [], "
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

  // `standardOutput`, when 0 or more, is the program's standard output instead of the pipe.
  explicit RunningProgram(const std::vector<std::string>& arguments, int standardOutput = -1) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return;
    pid = fork();
    if (pid == 0) {
      // As a shell starts it, whatever this process does with SIGPIPE.
      signal(SIGPIPE, SIG_DFL);
      dup2(standardOutput >= 0 ? standardOutput : pipeEnds[1], 1);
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

// A signal during an hour's pulse (Ctrl-C, a hang-up, a reader gone, ...): the wait wakes at
// once, the output is switched off (the trace shows the write and the board's acceptance), no
// further action runs, and the exit status is 128 + the signal's number.
TEST(Program, AnInterruptedPulseSwitchesItsOutputOff) {
  const struct {
    int signal;
    int status;
  } cases[] = {{SIGHUP, 129}, {SIGINT, 130}, {SIGQUIT, 131}, {SIGPIPE, 141}, {SIGTERM, 143}};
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

// A reader that went away before the program wrote: the first line's write fails with SIGPIPE,
// which no longer kills the program while a pulse holds its output on. It switches the output off
// at once and exits with 141 (128 + SIGPIPE), saying why.
TEST(Program, AClosedPipeEndsAPulseAtOnce) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  RunningProgram program({"--simulate", "pulse", "0:3", "4", "60min", "get", "0:3"}, ends[1]);
  close(ends[1]);
  ASSERT_GT(program.pid, 0);
  EXPECT_EQ(program.exitStatus(), 141) << program.seen;
  EXPECT_EQ(program.seen,
            "mirdane: standard output could not be written: Broken pipe\n"
            "interrupted during 'pulse 0:3 4 60min'\n"
            "stopped: 1 action was not run\n");
}

// Standard output that cannot be written is an error, whatever the program was asked to print.
TEST(Program, AFailedWriteToStandardOutputIsAnError) {
  const struct {
    const char* arguments;
    const char* then;  // where standard output goes
    int status;
    const char* ended;  // the lines after the one naming the failed write
  } cases[] = {
      {"--simulate get 0:1", ">/dev/full", 3,
       "ended after 'get 0:1' since standard output could not be written\n"},
      {"--simulate list", ">/dev/full", 3,
       "ended after 'list' since standard output could not be written\n"},
      {"--simulate --json get 0:1", ">/dev/full", 3, ""},
      // Even the document of a mistake: the mistake is on standard error, the status says both.
      {"--simulate --json get 0:9", ">/dev/full", 3, ""},
      {"--simulate pulse 0:1 4 60min get 0:1", ">/dev/full", 3,
       "ended during 'pulse 0:1 4 60min' since standard output could not be written\n"
       "stopped: 1 action was not run\n"},
      {"--help", ">/dev/full", 3, ""},
      {"--version", ">/dev/full", 3, ""},
      {"--bash-completion", ">/dev/full", 3, ""},
      {"--simulate get 0:1", ">&-", 3,
       "ended after 'get 0:1' since standard output could not be written\n"},
      {"--simulate --json list", ">&-", 3, ""},
  };
  for (const auto& c : cases) {
    // Standard error to the captured output, then standard output to where the case says.
    const std::string command = std::string("'") + MIRDANE_PROGRAM + "' " + c.arguments + " 2>&1 " +
                                c.then + "; echo \"status $?\"";
    const Result r = runProgramCommand(command);
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_TRUE(contains(r.out, "mirdane: standard output could not be written: "))
        << command << "\n"
        << r.out;
    EXPECT_TRUE(contains(r.out, "status " + std::to_string(c.status) + "\n")) << command << "\n"
                                                                              << r.out;
    // Nothing but the write failed: no signal came.
    EXPECT_FALSE(contains(r.out, "interrupted")) << command << "\n" << r.out;
    // What follows the line naming the failed write.
    const std::size_t failure = r.out.find("mirdane: standard output could not be written: ");
    const std::size_t next = r.out.find('\n', failure);
    if (failure != std::string::npos && next != std::string::npos) {
      EXPECT_EQ(r.out.substr(next + 1), std::string(c.ended) + "status 3\n") << command;
    }
  }
}

// With --json, standard output holds one document whatever ends the run, a mistake on the
// command line too, with the message and the exit status inside.
TEST(Program, JsonTellsAMistakeInItsDocument) {
  const struct {
    const char* arguments;
    const char* error;
  } cases[] = {
      {"--simulate --json get 0:3 get 0:7", "board number 7 is out of range (1-5)"},
      {"--simulate get 0:1 sett 0:1 3 on --json",
       "'get 0:1' takes no more words (get SERIES:BOARD), and 'sett' is not an action (list, get, "
       "set, set-all, toggle, pulse); did you mean 'set'?"},
      {"--json --fast list", "unknown option --fast"},
      {"--json", "no action given: list, get, set, set-all, toggle, pulse"},
  };
  for (const auto& c : cases) {
    const std::string check = std::string("import json,sys; d=json.load(sys.stdin); ") +
                              "assert d == {'ok': False, 'status': 2, 'actions': [], 'error': " +
                              "sys.argv[1]}, d; print('checked')";
    const std::string then = " | python3 -c \"" + check + "\" \"" + c.error + "\"";
    const Result r = runProgram(c.arguments, "", then);
    EXPECT_EQ(r.out, "checked\n") << c.arguments << "\n" << r.err;
    // The person reads it on standard error as without --json.
    EXPECT_TRUE(contains(r.err, std::string("mirdane: ") + c.error + "\n")) << r.err;
  }
}

// The first line of the project's VERSION file.
std::string projectVersion() {
  std::ifstream file(MIRDANE_VERSION_FILE);
  std::string version;
  std::getline(file, version);
  return version;
}

// --version names the program's version and the loaded library's, read from the file loaded.
TEST(Program, VersionShowsTheProgramsAndTheLoadedLibrarys) {
  namespace fs = std::filesystem;
  const std::string version = projectVersion();
  ASSERT_FALSE(version.empty());
  const fs::path lib = fs::path(MIRDANE_PROGRAM).parent_path().parent_path() / "lib";
  const struct {
    const char* arguments;
    std::string shown;
  } cases[] = {
      {"--version", "mirdane " + version + "\nlibrary " + version + " (" +
                        fs::canonical(lib / ("libmirdane.so." + version)).string() + ")\n"},
      {"list --simulate --version",
       "mirdane " + version + "\nlibrary " + version + " (" +
           fs::canonical(lib / ("libmirdane-sim.so." + version)).string() + ")\n"},
      {"--json --version", "{\"ok\":true,\"status\":0,\"version\":\"" + version +
                               "\",\"library\":{\"version\":\"" + version + "\",\"path\":\"" +
                               fs::canonical(lib / ("libmirdane.so." + version)).string() +
                               "\"}}\n"},
  };
  for (const auto& c : cases) {
    const Result r = runProgram(c.arguments);
    EXPECT_EQ(r.status, 0) << c.arguments << "\n" << r.err;
    EXPECT_EQ(r.out, c.shown) << c.arguments;
  }

  // A library without a version in its file name, and none that loads: each said so.
  const fs::path folder =
      fs::path(::testing::TempDir()) / ("mirdane-version-" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::copy_file(MIRDANE_PROGRAM, folder / "mirdane");
  fs::copy_file(lib / ("libmirdane-sim.so." + version), folder / "libmirdane-sim.so.1");
  std::ofstream(folder / "libmirdane.so.1") << "not a library\n";
  const std::string program = "'" + (folder / "mirdane").string() + "'";
  const Result unknown = runProgramCommand(program + " --simulate --version");
  EXPECT_EQ(unknown.status, 0) << unknown.err;
  EXPECT_EQ(unknown.out, "mirdane " + version + "\nlibrary version unknown (" +
                             (folder / "libmirdane-sim.so.1").string() + ")\n");
  const Result none = runProgramCommand(program + " --version");
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out.rfind("mirdane " + version +
                               "\nlibrary: none could be loaded (cannot load "
                               "libmirdane.so.1: " +
                               (folder / "libmirdane.so.1").string(),
                           0),
            0u)
      << none.out;
  fs::remove_all(folder);
}

// The program reads MIRDANE_SIM_BOARDS as the simulated library does, which stays quiet: a value
// it cannot read is named on standard error, and indeed no board is present; one it reads gives
// no warning and its boards.
TEST(Program, AnUnreadableSimBoardsValueIsNamed) {
  const struct {
    const char* value;
    const char* warning;  // "" for none
    const char* listed;
  } cases[] = {
      {"0:1, 1:3", "' 1:3' is not a board address (SERIES:BOARD, e.g. 0:1)", "no boards present"},
      {"0:1;1:3", "'0:1;1:3' is not a board address", "no boards present"},
      {"0:1,0:6", "board number 6 is out of range (1-5)", "no boards present"},
      {"2:1", "series 2 is out of range", "no boards present"},
      {"0:1,,1:3", "'' is not a board address", "no boards present"},
      {"0:1,", "'' is not a board address", "no boards present"},
      {"00:1", "'00:1' must be written 0:1", "no boards present"},
      {"0:1,1:3", "", "2 boards present"},
      {"1:3,1:3", "", "1 board present"},
      {"none", "", "no boards present"},
      {"", "", "no boards present"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const Result r =
        runProgram("--simulate list", std::string("MIRDANE_SIM_BOARDS='") + c.value + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, std::string(c.listed) + "\n")) << r.out;
    if (*c.warning == '\0') {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err.rfind(std::string("mirdane: warning: MIRDANE_SIM_BOARDS='") + c.value +
                                "' cannot be read, so no simulated board is present: ",
                            0),
                0u)
          << r.err;
      EXPECT_TRUE(contains(r.err, c.warning)) << r.err;
    }
  }
}

// The simulated library has no board answer while its state file cannot be used, and says
// nothing; the program checks the file first and names it and what is wrong with it. A file it
// can use gives no warning, and its states.
TEST(Program, AStateFileTheLibraryCannotUseIsNamed) {
  namespace fs = std::filesystem;
  const fs::path folder =
      fs::path(::testing::TempDir()) / ("mirdane-state-" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder / "a directory");
  const std::string stateFile = "mirdane-sim-state 1\n0:1 00 00 01 00 00\n";
  std::ofstream(folder / "state") << stateFile;
  std::ofstream(folder / "empty");
  std::ofstream(folder / "other") << "hello\n";
  std::ofstream(folder / "long") << "mirdane-sim-state 1\n" << std::string(64 * 1024, '#') << "\n";
  fs::create_symlink(folder / "state", folder / "link");
  ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
  // Another user's file: made for one when the test may give it away, else one of root's.
  fs::path foreign = folder / "foreign";
  std::ofstream(foreign) << stateFile;
  if (chown(foreign.c_str(), 65534, 65534) != 0) foreign = "/etc/passwd";

  const std::string off = "board 0:1 (5 outputs): 1=off 2=off 3=off 4=off 5=off\n";
  const struct {
    fs::path file;
    std::string problem;  // "" when the file can be used
    std::string shown;    // what get 0:1 shows then
  } cases[] = {
      {folder / "a directory", "it is a directory", ""},
      {folder / "link", "it is a symbolic link", ""},
      {folder / "fifo", "it is not an ordinary file (a device, a pipe or a socket)", ""},
      {folder / "other",
       "it does not start with the line \"mirdane-sim-state 1\", so it is not a state file", ""},
      {folder / "long", "it is longer than 64 KiB", ""},
      {folder / "missing" / "state",
       "the directory it would be made in, " + (folder / "missing").string() + ", does not exist",
       ""},
      {foreign, "it belongs to another user", ""},
      {folder / "state", "", "board 0:1 (5 outputs): 1=off 2=off 3=on 4=off 5=off\n"},
      {folder / "empty", "", off},
      {folder / "new", "", off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Result r =
        runProgram("--simulate get 0:1", "MIRDANE_SIM_STATE='" + c.file.string() + "'");
    if (c.problem.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, c.shown);
    } else {
      // Indeed no board answers.
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(
          r.err.rfind("mirdane: warning: the simulated boards' state file " + c.file.string() +
                          " (MIRDANE_SIM_STATE) cannot be used, so no simulated board "
                          "answers: " +
                          c.problem,
                      0),
          0u)
          << r.err;
      EXPECT_TRUE(contains(r.err, "\nboard 0:1 is not present or does not answer\n")) << r.err;
    }
  }
  // Neither the program nor the library wrote a file that is not a state file.
  EXPECT_EQ(contentsOf((folder / "other").string()), "hello\n");
  EXPECT_FALSE(fs::exists(folder / "missing"));
  EXPECT_EQ(contentsOf((folder / "new").string()), "mirdane-sim-state 1\n0:1 00 00 00 00 00\n");
  fs::remove_all(folder);
}
}  // namespace
