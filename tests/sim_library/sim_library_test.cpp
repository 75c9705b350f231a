// The simulated shared library as a host sees it: loaded at run time, used through its five
// exported functions only, with MIRDANE_SIM_BOARDS choosing the boards present at load. Each test
// loads a fresh copy and checks that unloading really removed it, so the next load reads the
// variable again. Built natively (libmirdane-sim.so, dlopen) and for Windows (mirdane-sim.dll,
// LoadLibrary, run under Wine).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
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
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#endif

namespace {

constexpr const char* kBoardsVariable = "MIRDANE_SIM_BOARDS";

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
void setBoardsVariable(const std::optional<std::string>& value) {
  SetEnvironmentVariableA(kBoardsVariable, value ? value->c_str() : nullptr);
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
void setBoardsVariable(const std::optional<std::string>& value) {
  if (value) {
    setenv(kBoardsVariable, value->c_str(), 1);
  } else {
    unsetenv(kBoardsVariable);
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
  void loadWith(const std::optional<std::string>& boards) {
    ASSERT_FALSE(stillLoaded()) << "an earlier load was never unloaded";
    setBoardsVariable(boards);
    ASSERT_TRUE(load(library_)) << "the library or one of its five functions could not be loaded";
    setBoardsVariable(std::nullopt);  // read at load only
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
