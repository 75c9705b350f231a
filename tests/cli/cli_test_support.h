// Helpers shared by the command-line tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actions.h"
#include "command_line.h"
#include "common/board_library.h"
#include "linked_board_library.h"

namespace mirdane::cli::testing {

// What parseCommandLine made of "mirdane <words>", and what it printed.
struct ParseRun {
  ParsedCommandLine parsed;
  std::string out;
  std::string err;
};
ParseRun parseWords(const std::string& words);

// The actions of a command line that must parse.
std::vector<Action> actionsFrom(const std::string& words);

using test_support::linkedSimulatedLibrary;

// A test on the ten demo boards, with the library attached as a loaded library would be, and
// the simulator emptied again afterwards.
class DemoBoardsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  const common::BoardLibrary library_ = linkedSimulatedLibrary();
};

// The message of the UsageError `call` throws, or "(no error)".
template <typename Call>
std::string usageErrorOf(Call call) {
  try {
    call();
  } catch (const common::InvalidValue& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace mirdane::cli::testing
