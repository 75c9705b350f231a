// --fresh: the state file is emptied of its boards only when it is ours, and through no link.
#include "common/simulated_states.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace mirdane::common {
namespace {

namespace fs = std::filesystem;

// The line a state file must start with to be emptied, newline included. The tests build both
// their input files and the expected results from it.
const std::string kHeader = "mirdane-sim-state 1\n";

// Reads in binary so the comparison is byte for byte. A file that cannot be opened also gives "",
// so this cannot tell a missing file from an empty one.
std::string contentOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces any earlier content. The temporary stream closes at the end of the statement, so the
// text is in the file before the reset runs.
void write(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

class FreshStates : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/mirdane-fresh-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    // The environment belongs to the whole process, so a name left set would reach later tests.
    unsetenv("MIRDANE_SIM_STATE");
    fs::remove_all(folder_);
  }
  // Points MIRDANE_SIM_STATE at `name` in the test's folder.
  fs::path stateFile(const std::string& name) {
    const fs::path file = folder_ / name;
    setenv("MIRDANE_SIM_STATE", file.c_str(), 1);
    return file;
  }
  fs::path folder_;
};

TEST_F(FreshStates, AStateFileKeepsItsFirstLineOnly) {
  const fs::path file = stateFile("sim-state");
  write(file, kHeader + "0:1 01 00 01 00 00\n1:2 01 01 01 01 01 01 01 01 01\n");
  EXPECT_EQ(resetSimulatedStates(), "");
  EXPECT_EQ(contentOf(file), kHeader);
  // An empty file is a fresh one too; it gets the first line.
  write(file, "");
  EXPECT_EQ(resetSimulatedStates(), "");
  EXPECT_EQ(contentOf(file), kHeader);
}

TEST_F(FreshStates, NoFileIsMadeAndNoneNamedIsNothingToDo) {
  const fs::path file = stateFile("sim-state");
  EXPECT_EQ(resetSimulatedStates(), "");
  // symlink_status does not follow links, so even a dangling link at this path would count as
  // something made.
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  setenv("MIRDANE_SIM_STATE", "", 1);
  EXPECT_EQ(resetSimulatedStates(), "");
}

// Each is left as it is, and the warning names the file and why.
TEST_F(FreshStates, WhatIsNotOursIsLeftAsItIs) {
  const fs::path target = folder_ / "someone-elses";
  // The target has a valid first line, so the link alone is the reason for refusing.
  const std::string kept = kHeader + "0:1 01 01 01 01 01\n";
  write(target, kept);
  const fs::path link = stateFile("link");
  fs::create_symlink(target, link);
  EXPECT_NE(resetSimulatedStates().find(link.string() +
                                        " (MIRDANE_SIM_STATE) was not emptied, so its states "
                                        "stay: it is a symbolic link"),
            std::string::npos);
  EXPECT_EQ(contentOf(target), kept);

  const fs::path notes = stateFile("notes");
  write(notes, "my own notes\n");
  EXPECT_NE(resetSimulatedStates().find("it does not start with the line"), std::string::npos);
  EXPECT_EQ(contentOf(notes), "my own notes\n");

  const fs::path pipe = stateFile("pipe");
  // A blocking open of a pipe with no peer waits, so a reset that opened it that way would hang
  // here.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_NE(resetSimulatedStates().find("it is not an ordinary file"), std::string::npos);
  EXPECT_TRUE(fs::is_fifo(pipe));

  const fs::path directory = stateFile("directory");
  fs::create_directory(directory);
  EXPECT_NE(resetSimulatedStates().find("it is a directory"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(directory));
}

}  // namespace
}  // namespace mirdane::common
