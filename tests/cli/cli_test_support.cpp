/*
 * Splits a string at whitespace, runs the command-line parser on the words with its output
 * captured, and fills and empties the simulator around a fixture's test.
 */
#include "cli_test_support.h"

#include <sstream>
#include <stdexcept>

#include "simulated_machine.h"

namespace mirdane::cli::testing {

ParseRun parseWords(const std::string& words) {
  std::vector<std::string> argv{"mirdane"};
  std::istringstream in(words);
  for (std::string word; in >> word;) argv.push_back(word);
  std::vector<const char*> pointers;
  // Taken only once argv is full: a later push_back could move the strings and leave these
  // pointers dangling.
  for (const std::string& word : argv) pointers.push_back(word.c_str());

  std::ostringstream out;
  std::ostringstream err;
  ParseRun run;
  run.parsed = parseCommandLine(static_cast<int>(pointers.size()), pointers.data(), out, err);
  run.out = out.str();
  run.err = err.str();
  return run;
}

std::vector<Action> actionsFrom(const std::string& words) {
  ParseRun run = parseWords(words);
  if (!run.parsed.commandLine) throw std::logic_error("does not parse: " + words + ": " + run.err);
  return run.parsed.commandLine->actions;
}

void DemoBoardsTest::SetUp() {
  sim::reset();
  attachProcess();
  sim::installDemoBoards();
}

// Undoes SetUp in reverse order.
void DemoBoardsTest::TearDown() {
  detachProcess();
  sim::reset();
}

}  // namespace mirdane::cli::testing
