// The command-line program on a real kernel: `mirdane` loads the libmirdane.so.1 built beside it
// and drives a USB gadget board and a UHID board with list, set and get.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "boards/board.h"

namespace {

using vm::Board;
using vm::BoardKind;

struct ProgramRun {
  int status;
  std::string output;  // standard output and standard error
};

ProgramRun runProgram(const std::string& arguments) {
  const std::string command = std::string(MIRDANE_PROGRAM_PATH) + " " + arguments + " 2>&1";
  ProgramRun run{-1, ""};
  FILE* const pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) run.output += buffer;
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(Program, ListsSetsAndGetsRealBoards) {
  const auto gadget = vm::makeBoard(BoardKind::gadget, 0, 1);
  const auto uhid = vm::makeBoard(BoardKind::uhid, 1, 2);
  const std::string gadgetNode = gadget->waitForNode();
  const std::string uhidNode = uhid->waitForNode();
  ASSERT_FALSE(gadgetNode.empty());
  ASSERT_FALSE(uhidNode.empty());

  // Each board with the one node of its product that answered.
  const ProgramRun list = runProgram("list");
  EXPECT_EQ(list.status, 0) << list.output;
  EXPECT_EQ(list.output, "board 0:1  5 outputs  " + gadgetNode + "\nboard 1:2  9 outputs  " +
                             uhidNode + "\n2 boards present\n");

  const ProgramRun set = runProgram("set 0:1 3 on set 1:2 9 on");
  EXPECT_EQ(set.status, 0) << set.output;
  EXPECT_EQ(set.output, "board 0:1: output 3 on\nboard 1:2: output 9 on\n");
  EXPECT_EQ(gadget->states(), (std::vector<std::uint8_t>{0, 0, 1, 0, 0}));
  EXPECT_EQ(uhid->states()[8], 1);

  const ProgramRun get = runProgram("get 0:1");
  EXPECT_EQ(get.status, 0) << get.output;
  EXPECT_EQ(get.output, "board 0:1 (5 outputs): 1=off 2=off 3=on 4=off 5=off\n");

  const ProgramRun absent = runProgram("get 0:2");
  EXPECT_EQ(absent.status, 1) << absent.output;
  EXPECT_NE(absent.output.find("board 0:2 is not present or does not answer"), std::string::npos)
      << absent.output;
}

}  // namespace
