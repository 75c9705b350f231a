// mirdane --simulate and its default state file: one run sees what an earlier one switched, the
// file lives where only this user may reach it, and a planted directory is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

std::string contentsOf(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh directory of this test's own.
fs::path freshDirectory(const std::string& name) {
  const fs::path directory =
      fs::path(::testing::TempDir()) / ("mirdane-states-" + name + "-" + std::to_string(getpid()));
  fs::remove_all(directory);
  fs::create_directories(directory);
  fs::permissions(directory, fs::perms::owner_all);
  return directory;
}

// The program with `environment` (arguments of env(1)) and `arguments`.
Result run(const std::string& environment, const std::string& arguments, const fs::path& scratch) {
  const fs::path out = scratch.string() + ".out";
  const fs::path err = scratch.string() + ".err";
  const std::string command = "env -u MIRDANE_SIM_STATE -u MIRDANE_SIM_BOARDS " + environment +
                              " '" + MIRDANE_PROGRAM + "' " + arguments + " >'" + out.string() +
                              "' 2>'" + err.string() + "'";
  const int raw = std::system(command.c_str());
  Result result;
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = contentsOf(out);
  result.err = contentsOf(err);
  return result;
}

const std::string kOutput3On = "board 0:1 (5 outputs): 1=off 2=off 3=on 4=off 5=off\n";
const std::string kAllOff = "board 0:1 (5 outputs): 1=off 2=off 3=off 4=off 5=off\n";

// "set 0:1 3 on" in one run, then "get 0:1" in another; the second run's output.
std::string setThenGet(const std::string& environment, const fs::path& scratch) {
  const Result set = run(environment, "--simulate set 0:1 3 on", scratch);
  EXPECT_EQ(set.status, 0) << set.err;
  const Result get = run(environment, "--simulate get 0:1", scratch);
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.err, "");
  return get.out;
}

unsigned modeOf(const fs::path& path) {
  struct stat about {};
  lstat(path.c_str(), &about);
  return about.st_mode & 07777;
}

const std::string kUser = std::to_string(geteuid());

TEST(SimulatedStates, RunsShareTheBoardsThroughTheUsersRuntimeDirectory) {
  const fs::path runtime = freshDirectory("runtime");
  const fs::path temporary = freshDirectory("tmp");
  const std::string environment =
      "XDG_RUNTIME_DIR='" + runtime.string() + "' TMPDIR='" + temporary.string() + "'";
  EXPECT_EQ(setThenGet(environment, temporary), kOutput3On);
  EXPECT_EQ(modeOf(runtime / "mirdane-sim-state"), 0600u);
  EXPECT_FALSE(fs::exists(temporary / ("mirdane-" + kUser)));  // not needed

  // An empty MIRDANE_SIM_STATE: no file, each run starts off.
  fs::remove(runtime / "mirdane-sim-state");
  EXPECT_EQ(setThenGet(environment + " MIRDANE_SIM_STATE=", temporary), kAllOff);
  EXPECT_FALSE(fs::exists(runtime / "mirdane-sim-state"));
  fs::remove_all(runtime);
  fs::remove_all(temporary);
}

// Without a runtime directory of this user's alone (unset, or open to others), a directory of
// the user's own under the temporary folder, made with no access for others.
TEST(SimulatedStates, WithoutARuntimeDirectoryAPrivateTemporaryOneIsMade) {
  const fs::path temporary = freshDirectory("fallback");
  const fs::path open = freshDirectory("open-runtime");
  fs::permissions(open, fs::perms::all);
  for (const std::string& runtime :
       {std::string("-u XDG_RUNTIME_DIR"), "XDG_RUNTIME_DIR='" + open.string() + "'",
        std::string("XDG_RUNTIME_DIR=relative")}) {
    SCOPED_TRACE(runtime);
    fs::remove_all(temporary / ("mirdane-" + kUser));
    EXPECT_EQ(setThenGet(runtime + " TMPDIR='" + temporary.string() + "'", temporary), kOutput3On);
    EXPECT_EQ(modeOf(temporary / ("mirdane-" + kUser)), 0700u);
    EXPECT_EQ(modeOf(temporary / ("mirdane-" + kUser) / "sim-state"), 0600u);
    EXPECT_FALSE(fs::exists(open / "mirdane-sim-state"));
  }
  fs::remove_all(temporary);
  fs::remove_all(open);
}

// A directory planted where the private one goes is not used: the program says so and runs with
// the states of this run only, writing nothing there.
TEST(SimulatedStates, APlantedDirectoryIsRefused) {
  const fs::path temporary = freshDirectory("planted");
  const fs::path elsewhere = freshDirectory("elsewhere");
  const fs::path planted = temporary / ("mirdane-" + kUser);
  struct Plant {
    const char* what;
    void (*make)(const fs::path& planted, const fs::path& elsewhere);
  };
  std::vector<Plant> plants = {
      {"a symbolic link to another directory",
       [](const fs::path& p, const fs::path& e) { fs::create_directory_symlink(e, p); }},
      {"a directory others may write to",
       [](const fs::path& p, const fs::path&) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms::all);
       }},
      {"a file", [](const fs::path& p, const fs::path&) { std::ofstream(p) << "planted\n"; }},
  };
  if (geteuid() == 0) {
    plants.push_back({"another user's directory", [](const fs::path& p, const fs::path&) {
                        fs::create_directory(p);
                        fs::permissions(p, fs::perms::owner_all);
                        ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
                      }});
  }
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.what);
    fs::remove_all(planted);
    plant.make(planted, elsewhere);
    const std::string environment = "-u XDG_RUNTIME_DIR TMPDIR='" + temporary.string() + "'";
    const Result set = run(environment, "--simulate set 0:1 3 on", elsewhere);
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.err,
              "mirdane: the simulated boards' states last for this run only: " + planted.string() +
                  " is not a directory of this user's that only this user may use\n");
    const Result get = run(environment, "--simulate get 0:1", elsewhere);
    EXPECT_EQ(get.out, kAllOff);
    EXPECT_FALSE(fs::exists(elsewhere / "sim-state"));
    EXPECT_FALSE(fs::is_directory(planted) && fs::exists(planted / "sim-state"));
  }
  fs::remove_all(temporary);
  fs::remove_all(elsewhere);
}

}  // namespace
