// What the actions found and did, shown either as text lines as they happen (textResults) or as
// one JSON document at the end of the run (jsonResults). Failures are always also written to
// `err` as text, for the person running the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "actions.h"

namespace mirdane::cli {

struct ListedBoard {
  BoardAddress board;
  std::string path;  // "" when the library cannot tell
};

class ActionResults {
 public:
  explicit ActionResults(std::ostream& err) : err_(err) {}
  virtual ~ActionResults() = default;
  ActionResults(const ActionResults&) = delete;
  ActionResults& operator=(const ActionResults&) = delete;

  // list: one call per board that answered, then listEnded.
  virtual void boardListed(const ListedBoard& board) = 0;
  virtual void listEnded(int present) = 0;
  // get: the state bytes, output 1 first.
  virtual void statesRead(const BoardAddress& board, const std::vector<std::uint8_t>& states) = 0;
  // set and toggle (action.kind tells which): `state` is what the output was switched to.
  virtual void outputSwitched(const Action& action, std::uint8_t state) = 0;
  virtual void allSet(const Action& action) = 0;
  // pulse: its output is on; then it is off again, after the full wait or an interruption.
  virtual void pulseBegun(const Action& action) = 0;
  virtual void pulseEnded(const Action& action, bool interrupted) = 0;
  // After the last action and the closing of every board, with the exit status of the run.
  virtual void finished(int exitStatus) = 0;

  // A board was absent, refused or did not answer, or the run was interrupted.
  void failed(const std::string& message) {
    err_ << message << std::endl;
    failureRecorded(message);
  }
  // The command line was refused (the parser already told the person): nothing was run.
  void usageRefused(const std::string& message) { failureRecorded(message); }
  // The run stopped with `left` actions not run.
  void stopped(std::size_t left) {
    err_ << "stopped: " << left << (left == 1 ? " action was" : " actions were") << " not run"
         << std::endl;
  }

 protected:
  virtual void failureRecorded(const std::string& /*message*/) {}

 private:
  std::ostream& err_;
};

class OutputCheck;
// Each line is checked with `check`, when given, right after it is written.
std::unique_ptr<ActionResults> textResults(std::ostream& out, std::ostream& err,
                                           OutputCheck* check = nullptr);
std::unique_ptr<ActionResults> jsonResults(std::ostream& out, std::ostream& err);

}  // namespace mirdane::cli
