// Carrying out actions on boards through the library's five functions. A board opened by one
// action stays open for the actions after it and is closed when the session ends.
#pragma once

#include <array>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "actions.h"
#include "mirdane.h"

namespace mirdane::cli {

// The device path of the board that answered last, when the platform can tell (the simulator
// can; the five functions cannot). Empty when unknown.
using LastAnswerPath = std::function<std::string()>;

class BoardSession {
 public:
  // Results go to `out`, failures to `err`.
  BoardSession(std::ostream& out, std::ostream& err, LastAnswerPath lastAnswerPath = {});
  ~BoardSession();
  BoardSession(const BoardSession&) = delete;
  BoardSession& operator=(const BoardSession&) = delete;

  // False, with the reason written to `err`, when a board was absent, refused or would not close.
  bool run(const Action& action);

  // Closes every board still open; false if one would not close.
  bool closeAll();

 private:
  MirdaneHandle& handleOf(const BoardAddress& board);
  // closeMirdane; false, reported, when it fails.
  bool closeBoard(const BoardAddress& board, MirdaneHandle handle);
  // The board's handle, opening it on first use; NULL (reported) when it does not answer.
  MirdaneHandle openBoard(const BoardAddress& board);
  bool list();
  bool get(const Action& action);
  bool set(const Action& action);
  bool setAll(const Action& action);
  bool refused(const Action& action);

  std::ostream& out_;
  std::ostream& err_;
  LastAnswerPath lastAnswerPath_;
  std::array<MirdaneHandle, 10> handles_{};  // [series * 5 + boardNumber - 1]
};

// Runs the actions in order, stops at the first that fails, closes every board and returns the
// exit status.
int runActions(const std::vector<Action>& actions, std::ostream& out, std::ostream& err,
               LastAnswerPath lastAnswerPath = {});

}  // namespace mirdane::cli
