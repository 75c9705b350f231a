// The simulated shared library as a host sees it: loaded at run time, used through its five
// exported functions only, with MIRDANE_SIM_BOARDS choosing the boards present at load. Each test
// loads a fresh copy and checks that unloading really removed it, so the next load reads the
// variable again. Built natively (libmirdane-sim.so, dlopen) and for Windows (mirdane-sim.dll,
// LoadLibrary, run under Wine).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "mirdane_sim.h"

#if defined(_WIN32)
#include <windows.h>

#include "library_under_test.h"
#else
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

constexpr const char* kBoardsVariable = "MIRDANE_SIM_BOARDS";
constexpr const char* kStateVariable = "MIRDANE_SIM_STATE";

#if defined(_WIN32)

using library_under_test::Library;

bool load(Library& library) {
  return library.load(library_under_test::programDirectory() + L"mirdane-sim.dll");
}
bool unload(Library& library) { return library.unload(); }
bool stillLoaded() { return GetModuleHandleW(L"mirdane-sim.dll") != nullptr; }
template <typename Fn>
Fn exported(Library& library, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(library.module, name)));
}
void setVariable(const char* name, const std::optional<std::string>& value) {
  SetEnvironmentVariableA(name, value ? value->c_str() : nullptr);
}

#else

struct Library {
  void* module = nullptr;
  decltype(&openMirdane) open = nullptr;
  decltype(&closeMirdane) close = nullptr;
  decltype(&writeRelayOutput) writeOne = nullptr;
  decltype(&writeRelayOutputAll) writeAll = nullptr;
  decltype(&readRelayData) read = nullptr;
};

template <typename Fn>
bool resolve(void* module, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(dlsym(module, name));
  return fn != nullptr;
}

bool load(Library& library) {
  library.module = dlopen(MIRDANE_SIM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library.module == nullptr) return false;
  return resolve(library.module, "openMirdane", library.open) &&
         resolve(library.module, "closeMirdane", library.close) &&
         resolve(library.module, "writeRelayOutput", library.writeOne) &&
         resolve(library.module, "writeRelayOutputAll", library.writeAll) &&
         resolve(library.module, "readRelayData", library.read);
}
template <typename Fn>
Fn exported(Library& library, const char* name) {
  return reinterpret_cast<Fn>(dlsym(library.module, name));
}
bool unload(Library& library) {
  const bool closed = dlclose(library.module) == 0;
  library.module = nullptr;
  return closed;
}
bool stillLoaded() {
  void* module = dlopen(MIRDANE_SIM_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  if (module != nullptr) dlclose(module);
  return module != nullptr;
}
void setVariable(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

#endif

struct Address {
  std::int32_t series;
  std::int32_t boardNumber;
  bool operator==(const Address& other) const {
    return series == other.series && boardNumber == other.boardNumber;
  }
};

std::string text(const Address& board) {
  return std::to_string(board.series) + ":" + std::to_string(board.boardNumber);
}
void PrintTo(const Address& board, std::ostream* out) { *out << text(board); }

const std::vector<Address> kAllBoards = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5},
                                         {1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}};

// Loads the library with the variable set to `boards` (unset: nothing) and unloads it at the end
// of the test, checking that it is really gone.
class SimLibrary : public ::testing::Test {
 protected:
  // `stateFile`: MIRDANE_SIM_STATE's value (nullopt: unset).
  void loadWith(const std::optional<std::string>& boards,
                const std::optional<std::string>& stateFile = std::nullopt) {
    ASSERT_FALSE(stillLoaded()) << "an earlier load was never unloaded";
    setVariable(kBoardsVariable, boards);
    setVariable(kStateVariable, stateFile);
    ASSERT_TRUE(load(library_)) << "the library or one of its five functions could not be loaded";
    setVariable(kBoardsVariable, std::nullopt);  // read at load only
    setVariable(kStateVariable, std::nullopt);
  }

  void TearDown() override {
    if (library_.module == nullptr) return;
    EXPECT_TRUE(unload(library_));
    EXPECT_FALSE(stillLoaded()) << "unloading left the library loaded";
  }

  // The boards that open, each closed again at once.
  std::vector<Address> presentBoards() {
    std::vector<Address> present;
    for (const Address& board : kAllBoards) {
      MirdaneHandle handle = library_.open(nullptr, board.series, board.boardNumber);
      if (handle == nullptr) continue;
      present.push_back(board);
      EXPECT_EQ(library_.close(handle, board.series, board.boardNumber), 0) << text(board);
    }
    return present;
  }

  Library library_;
};

struct BoardsCase {
  std::optional<std::string> value;  // nullopt: the variable is unset
  std::vector<Address> present;
};

TEST_F(SimLibrary, TheVariableChoosesTheBoardsPresent) {
  const std::vector<BoardsCase> cases = {
      {std::nullopt, kAllBoards},
      {"0:1,1:3", {{0, 1}, {1, 3}}},
      {"1:5", {{1, 5}}},
      {"1:3,0:1,1:3", {{0, 1}, {1, 3}}},  // named twice, present once
      {"0:1,0:2,0:3,0:4,0:5,1:1,1:2,1:3,1:4,1:5", kAllBoards},
      {"none", {}},
      {"", {}},
      // Invalid values: no board at all, even where part of the list is valid.
      {"0:6", {}},
      {"2:1", {}},
      {"0:0", {}},
      {"0:1,", {}},
      {",0:1", {}},
      {"0:1;1:3", {}},
      {"0:1, 1:3", {}},
      {"0:01", {}},
      {"0:1,x", {}},
      {"all", {}},
      {"0:", {}},
  };
  for (const BoardsCase& c : cases) {
    SCOPED_TRACE(c.value ? "MIRDANE_SIM_BOARDS=\"" + *c.value + "\"" : "MIRDANE_SIM_BOARDS unset");
    loadWith(c.value);
    if (HasFatalFailure()) return;
    std::vector<Address> expected;
    for (const Address& board : kAllBoards) {
      for (const Address& named : c.present) {
        if (named == board) expected.push_back(board);
      }
    }
    EXPECT_EQ(presentBoards(), expected);
    TearDown();
  }
}

TEST_F(SimLibrary, PresentBoardsTakeCommandsAndAbsentOnesDoNotOpen) {
  loadWith("0:2,1:4");
  if (HasFatalFailure()) return;

  MirdaneHandle five = library_.open(nullptr, 0, 2);
  MirdaneHandle nine = library_.open(nullptr, 1, 4);
  ASSERT_NE(five, nullptr);
  ASSERT_NE(nine, nullptr);
  EXPECT_EQ(library_.open(nullptr, 0, 2), five);  // already open: the same handle
  EXPECT_EQ(library_.open(nullptr, 0, 1), nullptr);
  EXPECT_EQ(library_.open(nullptr, 1, 5), nullptr);

  EXPECT_EQ(library_.writeOne(five, 0, 2, 3, 1), 0);
  std::array<std::uint8_t, 5> fiveStates{};
  EXPECT_EQ(library_.read(five, 0, 2, fiveStates.data(), 5), 0);
  EXPECT_EQ(fiveStates, (std::array<std::uint8_t, 5>{0, 0, 1, 0, 0}));

  std::array<std::uint8_t, 9> values{7, 0, 1, 0, 0, 0, 0, 0, 255};
  EXPECT_EQ(library_.writeAll(nine, 1, 4, values.data(), 9), 0);
  EXPECT_EQ(values, (std::array<std::uint8_t, 9>{1, 0, 1, 0, 0, 0, 0, 0, 1}));
  std::array<std::uint8_t, 9> nineStates{};
  EXPECT_EQ(library_.read(nine, 1, 4, nineStates.data(), 9), 0);
  EXPECT_EQ(nineStates, values);

  // One board's handle is not the other's.
  EXPECT_EQ(library_.writeOne(five, 1, 4, 1, 1), -1);
  EXPECT_EQ(library_.close(nine, 0, 2), -1);

  EXPECT_EQ(library_.close(five, 0, 2), 0);
  EXPECT_EQ(library_.close(five, 0, 2), -1);
  EXPECT_EQ(library_.writeOne(five, 0, 2, 3, 0), -1);
  EXPECT_EQ(library_.close(nine, 1, 4), 0);
}

// Unloading with boards still open runs the library's detach, which closes their channels and
// empties the simulator. Once the library is gone nothing of it is left to ask through the five
// functions; what a host can see is that the unload completes, the library is really gone, and the
// next load starts afresh: boards present again with every output off.
TEST_F(SimLibrary, UnloadingWithBoardsOpenLeavesNothingForTheNextLoad) {
  loadWith("0:1,1:1");
  if (HasFatalFailure()) return;
  MirdaneHandle five = library_.open(nullptr, 0, 1);
  MirdaneHandle nine = library_.open(nullptr, 1, 1);
  ASSERT_NE(five, nullptr);
  ASSERT_NE(nine, nullptr);
  ASSERT_EQ(library_.writeOne(five, 0, 1, 5, 1), 0);
  ASSERT_EQ(library_.writeOne(nine, 1, 1, 9, 1), 0);

  TearDown();  // unload with both still open
  if (HasFailure()) return;

  loadWith("0:1,1:1");
  if (HasFatalFailure()) return;
  EXPECT_EQ(library_.close(five, 0, 1), -1) << "the new load holds no channel for 0:1";
  MirdaneHandle again = library_.open(nullptr, 0, 1);
  ASSERT_NE(again, nullptr);
  std::array<std::uint8_t, 5> states{9, 9, 9, 9, 9};
  EXPECT_EQ(library_.read(again, 0, 1, states.data(), 5), 0);
  EXPECT_EQ(states, (std::array<std::uint8_t, 5>{}));
  EXPECT_EQ(library_.close(again, 0, 1), 0);
  EXPECT_EQ(presentBoards(), (std::vector<Address>{{0, 1}, {1, 1}}));
}

// The paths the exchange observer reports, one per exchange.
void notePath(void* context, const char* path, const std::uint8_t*, std::int32_t,
              const std::uint8_t*, std::int32_t) {
  static_cast<std::vector<std::string>*>(context)->push_back(path);
}

// A board's path names it in the platform's own form: what a user sees in `mirdane list`.
TEST_F(SimLibrary, BoardsHavePathsInThePlatformsForm) {
  loadWith("0:2,1:5");
  if (HasFatalFailure()) return;
  const auto observe =
      exported<decltype(&mirdaneSimObserveExchanges)>(library_, "mirdaneSimObserveExchanges");
  ASSERT_NE(observe, nullptr);
  std::vector<std::string> paths;
  observe(notePath, &paths);
  EXPECT_EQ(presentBoards(), (std::vector<Address>{{0, 2}, {1, 5}}));
  observe(nullptr, nullptr);
#if defined(_WIN32)
  const std::vector<std::string> expected = {
      "\\\\?\\hid#vid_6b4d&pid_1a32#sim&0&2#{4d1e55b2-f16f-11cf-88cb-001111000030}",
      "\\\\?\\hid#vid_6b4d&pid_1a39#sim&1&5#{4d1e55b2-f16f-11cf-88cb-001111000030}"};
#else
  const std::vector<std::string> expected = {"sim:hidraw-0-2", "sim:hidraw-1-5"};
#endif
  EXPECT_EQ(paths, expected);  // one probe each
}

// --- The state file (MIRDANE_SIM_STATE)
// -----------------------------------------------------------

#if defined(_WIN32)
using Child = HANDLE;
unsigned long processId() { return GetCurrentProcessId(); }

// This test program run again as a child, with this process's environment.
Child startChild() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring commandLine = L"\"" + std::wstring(path) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (CreateProcessW(path, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                     &startup, &started) == 0) {
    return nullptr;
  }
  CloseHandle(started.hThread);
  return started.hProcess;
}

int exitStatusOf(Child child) {
  if (child == nullptr) return -1;
  DWORD status = 1;
  WaitForSingleObject(child, INFINITE);
  GetExitCodeProcess(child, &status);
  CloseHandle(child);
  return static_cast<int>(status);
}
#else
using Child = pid_t;
unsigned long processId() { return static_cast<unsigned long>(getpid()); }

Child startChild() {
  const pid_t child = fork();
  if (child == 0) {
    execl("/proc/self/exe", "sim_library_child", static_cast<char*>(nullptr));
    _exit(127);
  }
  return child;
}

int exitStatusOf(Child child) {
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

// A child run of this program does what this variable says instead of running the tests.
constexpr const char* kChildVariable = "MIRDANE_SIM_TEST_CHILD";

// "OUTPUT COUNT": on board 1:1, switches OUTPUT on and off COUNT times, reading the board back
// after each switch, then leaves it on. Exit status 0 when every read showed the output as this
// process had just switched it; 3 when one did not (another process's change undid it).
int childRun(const std::string& role) {
  int output = 0;
  int count = 0;
  if (std::sscanf(role.c_str(), "%d %d", &output, &count) != 2) return 2;
  Library library;
  if (!load(library)) return 2;
  MirdaneHandle board = library.open(nullptr, 1, 1);
  if (board == nullptr) return 2;
  int status = 0;
  std::array<std::uint8_t, 9> states{};
  for (int i = 0; i <= count && status == 0; ++i) {
    const std::uint8_t state = (i == count || i % 2 == 0) ? 1 : 0;
    if (library.writeOne(board, 1, 1, output, state) != 0 ||
        library.read(board, 1, 1, states.data(), 9) != 0) {
      status = 2;
    } else if (states[static_cast<std::size_t>(output - 1)] != state) {
      status = 3;
    }
  }
  if (library.close(board, 1, 1) != 0) status = 2;
  unload(library);
  return status;
}

[[maybe_unused]] const bool kChildRan = [] {
  const char* role = std::getenv(kChildVariable);
  if (role != nullptr) std::exit(childRun(role));
  return false;
}();

// Runs one child per role at once, with the boards 1:1 and the state file given; their statuses.
std::vector<int> runChildren(const std::vector<std::string>& roles, const std::string& stateFile) {
  setVariable(kBoardsVariable, "1:1");
  setVariable(kStateVariable, stateFile);
  std::vector<Child> children;
  for (const std::string& role : roles) {
    setVariable(kChildVariable, role);
    children.push_back(startChild());
  }
  setVariable(kChildVariable, std::nullopt);
  setVariable(kBoardsVariable, std::nullopt);
  setVariable(kStateVariable, std::nullopt);
  std::vector<int> statuses;
  for (Child child : children) statuses.push_back(exitStatusOf(child));
  return statuses;
}

// A file of this test's own, removed first.
std::string stateFileNamed(const std::string& name) {
  const std::string path =
      ::testing::TempDir() + "mirdane-sim-state-" + name + "-" + std::to_string(processId());
  std::remove(path.c_str());
  return path;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::optional<std::string> fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using NineStates = std::array<std::uint8_t, 9>;

TEST_F(SimLibrary, AStateFileSharesTheBoardsBetweenProcesses) {
  const std::string file = stateFileNamed("shared");
  ASSERT_EQ(runChildren({"4 0"}, file), std::vector<int>{0});  // switches 1:1 output 4 on

  loadWith("1:1", file);
  if (HasFatalFailure()) return;
  MirdaneHandle board = library_.open(nullptr, 1, 1);
  ASSERT_NE(board, nullptr);
  NineStates states{};
  EXPECT_EQ(library_.read(board, 1, 1, states.data(), 9), 0);
  EXPECT_EQ(states, (NineStates{0, 0, 0, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(library_.writeOne(board, 1, 1, 9, 1), 0);
  TearDown();  // unloaded with the board open

  // A fresh load keeps nothing of the last one: what it reads comes from the file.
  loadWith("1:1", file);
  if (HasFatalFailure()) return;
  board = library_.open(nullptr, 1, 1);
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(library_.read(board, 1, 1, states.data(), 9), 0);
  EXPECT_EQ(states, (NineStates{0, 0, 0, 1, 0, 0, 0, 0, 1}));
  EXPECT_EQ(library_.close(board, 1, 1), 0);
  TearDown();
  EXPECT_EQ(fileText(file), "mirdane-sim-state 1\n1:1 00 00 00 01 00 00 00 00 01\n");

  // Unset or empty, no file is read: the boards start off, as without the variable.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    loadWith("1:1", value);
    if (HasFatalFailure()) return;
    board = library_.open(nullptr, 1, 1);
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(library_.read(board, 1, 1, states.data(), 9), 0);
    EXPECT_EQ(states, NineStates{});
    TearDown();
  }
  std::remove(file.c_str());
}

// Each child switches an output of its own on one board while the others switch theirs; a change
// made from a stale copy of the file would switch another child's output back.
TEST_F(SimLibrary, ProcessesSwitchingOneBoardThroughAStateFileLoseNoChange) {
  const std::string file = stateFileNamed("concurrent");
  EXPECT_EQ(runChildren({"1 1000", "2 1000", "3 1000", "4 1000"}, file),
            (std::vector<int>{0, 0, 0, 0}));
  loadWith("1:1", file);
  if (HasFatalFailure()) return;
  MirdaneHandle board = library_.open(nullptr, 1, 1);
  ASSERT_NE(board, nullptr);
  NineStates states{};
  EXPECT_EQ(library_.read(board, 1, 1, states.data(), 9), 0);
  EXPECT_EQ(states, (NineStates{1, 1, 1, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(library_.close(board, 1, 1), 0);
  TearDown();
  std::remove(file.c_str());
}

struct StateFileCase {
  const char* what;
  std::string before;                      // the file's text when the library is loaded
  std::optional<std::vector<int>> states;  // board 0:1 as read; nullopt: it does not answer
  std::string after;                       // the text once output 1 was switched on ("": unchanged)
};

TEST_F(SimLibrary, AStateFileOfAnyContentIsReadSafely) {
  const std::string header = "mirdane-sim-state 1\n";
  const std::vector<StateFileCase> cases = {
      {"empty: fresh", "", std::vector<int>{0, 0, 0, 0, 0}, header + "0:1 01 00 00 00 00\n"},
      {"another board's line is kept",
       header + "0:1 00 00 01 00 00\n1:2 01 00 00 00 00 00 00 00 01\n",
       std::vector<int>{0, 0, 1, 0, 0},
       header + "0:1 01 00 01 00 00\n1:2 01 00 00 00 00 00 00 00 01\n"},
      {"cut short in a line", header + "0:1 00 00 01", std::vector<int>{0, 0, 0, 0, 0},
       header + "0:1 01 00 00 00 00\n"},
      {"unreadable lines dropped", header + "0:1 00 zz 01 00 00\nnonsense\n0:1 00 00 00 01 00\n",
       std::vector<int>{0, 0, 0, 1, 0}, header + "0:1 01 00 00 01 00\n"},
      {"an old tail after a whole text", header + "0:1 00 00 01 00 00\n0:1 01 01 01 01 01\n",
       std::vector<int>{0, 0, 1, 0, 0}, header + "0:1 01 00 01 00 00\n"},
      {"too many outputs", header + "0:1 01 01 01 01 01 01\n", std::vector<int>{0, 0, 0, 0, 0},
       header + "0:1 01 00 00 00 00\n"},
      {"Windows line ends", "mirdane-sim-state 1\r\n0:1 00 00 01 00 00\r\n",
       std::vector<int>{0, 0, 1, 0, 0}, header + "0:1 01 00 01 00 00\n"},
      {"not a state file", "my notes\n0:1 00 00 01 00 00\n", std::nullopt, ""},
      {"first line cut short", "mirdane-sim-st", std::nullopt, ""},
      {"another version", "mirdane-sim-state 2\n0:1 00 00 01 00 00\n", std::nullopt, ""},
      {"binary",
       std::string("\0\x7f"
                   "ELF\x02\x01\x01\0\0",
                   11),
       std::nullopt, ""},
      {"far too long", header + std::string(100000, '#'), std::nullopt, ""},
  };
  const std::string file = stateFileNamed("contents");
  for (const StateFileCase& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(file, c.before);
    loadWith("0:1", file);
    if (HasFatalFailure()) return;
    MirdaneHandle board = library_.open(nullptr, 0, 1);
    if (!c.states) {
      EXPECT_EQ(board, nullptr) << "a board answered through a file not of this library's form";
    } else {
      ASSERT_NE(board, nullptr);
      std::array<std::uint8_t, 5> states{9, 9, 9, 9, 9};
      EXPECT_EQ(library_.read(board, 0, 1, states.data(), 5), 0);
      EXPECT_EQ(std::vector<int>(states.begin(), states.end()), *c.states);
      EXPECT_EQ(library_.writeOne(board, 0, 1, 1, 1), 0);
      EXPECT_EQ(library_.close(board, 0, 1), 0);
    }
    TearDown();
    EXPECT_EQ(fileText(file), c.after.empty() ? c.before : c.after);
  }

  // A file replaced by a foreign one while a board is open: its commands fail, the file stays.
  writeFile(file, "");
  loadWith("0:1", file);
  if (HasFatalFailure()) return;
  MirdaneHandle board = library_.open(nullptr, 0, 1);
  ASSERT_NE(board, nullptr);
  writeFile(file, "my notes\n");
  EXPECT_EQ(library_.writeOne(board, 0, 1, 2, 1), -1);
  EXPECT_EQ(fileText(file), "my notes\n");
  std::remove(file.c_str());
}

// Puts `from` in the place of `to` at once, as an editor saves or a program replaces a file whole.
[[maybe_unused]] bool renameOver(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

struct ChangedFileCase {
  const char* what;
  std::function<void(const std::string& file)> change;  // another program's, between two commands
  std::optional<std::vector<int>> states;  // board 0:1 as read next; nullopt: it does not answer
  std::string after;                       // the file's text once output 2 was switched on
};

// The library keeps the file open from one command to the next; what another program does to the
// path in between is what the next command finds.
TEST_F(SimLibrary, AStateFileChangedBetweenCommandsIsReadAsItIsThen) {
  const std::string header = "mirdane-sim-state 1\n";
  const std::string file = stateFileNamed("changed");
  const std::string other = file + "-other";
  std::vector<ChangedFileCase> cases = {
      {"emptied in place", [](const std::string& path) { writeFile(path, ""); },
       std::vector<int>{0, 0, 0, 0, 0}, header + "0:1 00 01 00 00 00\n"},
      {"shortened in place, another board's line kept",
       [&](const std::string& path) { writeFile(path, header + "1:1 01\n0:1 01 01\n"); },
       std::vector<int>{0, 0, 0, 0, 0}, header + "0:1 00 01 00 00 00\n1:1 01\n"},
  };
#if !defined(_WIN32)
  // Windows refuses to remove or replace a file while a program has it open.
  const std::vector<ChangedFileCase> replaced = {
      {"replaced whole",
       [&](const std::string& path) {
         writeFile(other, header + "0:1 00 00 01 00 00\n");
         ASSERT_TRUE(renameOver(other, path));
       },
       std::vector<int>{0, 0, 1, 0, 0}, header + "0:1 00 01 01 00 00\n"},
      {"removed", [](const std::string& path) { ASSERT_EQ(std::remove(path.c_str()), 0); },
       std::vector<int>{0, 0, 0, 0, 0}, header + "0:1 00 01 00 00 00\n"},
      {"replaced whole by a file not of this form",
       [&](const std::string& path) {
         writeFile(other, "my notes\n");
         ASSERT_TRUE(renameOver(other, path));
       },
       std::nullopt, "my notes\n"},
  };
  cases.insert(cases.end(), replaced.begin(), replaced.end());
#endif
  for (const ChangedFileCase& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(file, "");
    loadWith("0:1", file);
    if (HasFatalFailure()) return;
    MirdaneHandle board = library_.open(nullptr, 0, 1);
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(library_.writeOne(board, 0, 1, 1, 1), 0);
    ASSERT_EQ(fileText(file), header + "0:1 01 00 00 00 00\n");
    c.change(file);
    if (HasFatalFailure()) return;
    std::array<std::uint8_t, 5> states{9, 9, 9, 9, 9};
    if (!c.states) {
      EXPECT_EQ(library_.read(board, 0, 1, states.data(), 5), -1);
      EXPECT_EQ(library_.writeOne(board, 0, 1, 2, 1), -1);
    } else {
      EXPECT_EQ(library_.read(board, 0, 1, states.data(), 5), 0);
      EXPECT_EQ(std::vector<int>(states.begin(), states.end()), *c.states);
      EXPECT_EQ(library_.writeOne(board, 0, 1, 2, 1), 0);
    }
    EXPECT_EQ(library_.close(board, 0, 1), 0);
    TearDown();
    EXPECT_EQ(fileText(file), c.after);
  }
  std::remove(file.c_str());
  std::remove(other.c_str());
}

#if !defined(_WIN32)

// A symbolic link put in the file's place while it is open is not followed: the boards stop
// answering and the file it points to stays as it was.
TEST_F(SimLibrary, AStateFileReplacedByALinkIsNotWrittenThrough) {
  const std::string file = stateFileNamed("relinked");
  const std::string victim = file + "-victim";
  const std::string link = file + "-link";
  writeFile(file, "");
  writeFile(victim, "");  // empty: through the link it would be a fresh state file
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  loadWith("0:1", file);
  if (HasFatalFailure()) return;
  MirdaneHandle board = library_.open(nullptr, 0, 1);
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(library_.writeOne(board, 0, 1, 1, 1), 0);
  ASSERT_TRUE(renameOver(link, file));
  EXPECT_EQ(library_.writeOne(board, 0, 1, 2, 1), -1);
  EXPECT_EQ(library_.close(board, 0, 1), 0);
  TearDown();
  EXPECT_EQ(fileText(victim), "");
  for (const std::string& made : {file, victim}) std::remove(made.c_str());
}

// A child made by fork() inherits the open file and with it its parent's lock: it must open the
// file again and take turns with its parent like any other process, or changes are lost.
TEST_F(SimLibrary, AForkedChildTakesTurnsWithItsParentOnTheStateFile) {
  const std::string file = stateFileNamed("forked");
  loadWith("1:1", file);
  if (HasFatalFailure()) return;
  MirdaneHandle board = library_.open(nullptr, 1, 1);
  ASSERT_NE(board, nullptr);
  ASSERT_EQ(library_.writeOne(board, 1, 1, 9, 1), 0);  // the file is open now
  // OUTPUT switched on and off 1000 times, read back each time, left on; 0 when every read showed
  // it as just switched.
  const auto switches = [&](int output) {
    NineStates states{};
    for (int i = 0; i <= 1000; ++i) {
      const std::uint8_t state = (i == 1000 || i % 2 == 0) ? 1 : 0;
      if (library_.writeOne(board, 1, 1, output, state) != 0 ||
          library_.read(board, 1, 1, states.data(), 9) != 0) {
        return 2;
      }
      if (states[static_cast<std::size_t>(output - 1)] != state) return 3;
    }
    return 0;
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(switches(2));
  EXPECT_EQ(switches(1), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child's status " << status;
  NineStates states{};
  EXPECT_EQ(library_.read(board, 1, 1, states.data(), 9), 0);
  EXPECT_EQ(states, (NineStates{1, 1, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(library_.close(board, 1, 1), 0);
  TearDown();
  std::remove(file.c_str());
}

#endif

// A state file that cannot be had: the boards do not answer, and nothing is written elsewhere.
TEST_F(SimLibrary, AStateFileThatCannotBeUsedMakesTheBoardsSilent) {
  const std::string base = stateFileNamed("unusable");
  std::vector<std::pair<std::string, std::string>> cases = {
      {"in a folder that does not exist", base + "-missing/state"},
      {"a folder", base + "-folder"},
  };
#if defined(_WIN32)
  CreateDirectoryA(cases[1].second.c_str(), nullptr);
#else
  mkdir(cases[1].second.c_str(), 0700);
  const std::string victim = base + "-victim";
  writeFile(victim, "");  // empty: through the link it would be a fresh state file
  symlink(victim.c_str(), (base + "-link").c_str());
  cases.push_back({"a symbolic link", base + "-link"});
  mkfifo((base + "-fifo").c_str(), 0600);
  cases.push_back({"a FIFO", base + "-fifo"});
  if (geteuid() == 0) {
    // Root may chown: a file of another user's, in a folder others may write to.
    writeFile(base + "-others", "");
    ASSERT_EQ(chown((base + "-others").c_str(), 65534, 65534), 0);
    cases.push_back({"another user's file", base + "-others"});
  }
#endif
  for (const auto& [what, path] : cases) {
    SCOPED_TRACE(what);
    loadWith("0:1", path);
    if (HasFatalFailure()) return;
    EXPECT_EQ(library_.open(nullptr, 0, 1), nullptr);
    TearDown();
  }
#if !defined(_WIN32)
  EXPECT_EQ(fileText(victim), "");
  EXPECT_EQ(fileText(base + "-others"),
            geteuid() == 0 ? std::optional<std::string>("") : std::nullopt);
  for (const char* made : {"-link", "-fifo", "-others", "-victim"})
    std::remove((base + made).c_str());
  rmdir(cases[1].second.c_str());
#else
  RemoveDirectoryA(cases[1].second.c_str());
#endif
}

#if !defined(_WIN32)

// The process's resident memory in bytes, from /proc/self/statm (0 when it cannot be read).
std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t totalPages = 0;
  std::size_t residentPages = 0;
  statm >> totalPages >> residentPages;
  return residentPages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A host running for hours: the simulator behind the library keeps no record of the calls, so
// tens of thousands of commands leave the process no bigger (kept, they would take several
// hundred bytes each). Under AddressSanitizer freed memory is held back on purpose, so resident
// memory grows there whatever the library keeps.
TEST_F(SimLibrary, ManyCommandsDoNotGrowTheProcess) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory resident";
#endif
  loadWith("0:1");
  if (HasFatalFailure()) return;
  MirdaneHandle five = library_.open(nullptr, 0, 1);
  ASSERT_NE(five, nullptr);
  std::array<std::uint8_t, 5> states{};
  const auto commands = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const std::int32_t output = i % 5 + 1;
      const std::uint8_t state = (i / 5) % 2 == 0 ? 1 : 0;
      ASSERT_EQ(library_.writeOne(five, 0, 1, output, state), 0);
      ASSERT_EQ(library_.read(five, 0, 1, states.data(), 5), 0);
      ASSERT_EQ(states[static_cast<std::size_t>(output - 1)], state);
    }
  };
  commands(2000);  // the allocator's own pools settle
  if (HasFatalFailure()) return;
  const std::size_t before = residentBytes();
  ASSERT_GT(before, 0u);
  constexpr int kCommands = 20000;  // 40000 calls, each an exchange with the board
  commands(kCommands);
  if (HasFatalFailure()) return;
  const std::size_t after = residentBytes();
  EXPECT_LT(after, before + 2 * 1024 * 1024)
      << "resident memory grew by " << (after - before) << " bytes";
  EXPECT_EQ(library_.close(five, 0, 1), 0);
}

#endif

}  // namespace
