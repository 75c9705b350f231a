// Carrying out actions on boards through the library's five functions. A board opened by one
// action stays open for the actions after it and is closed when the session ends.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "action_results.h"
#include "actions.h"
#include "common/board_library.h"
#include "interruption.h"

namespace mirdane::cli {

// What the program adds around the five functions; each may be left empty.
struct SessionHooks {
  // The device path of `board`, which has just answered an open, where the program can tell: the
  // simulated library reports it through its observer, and on Linux the platform's listing of
  // board nodes shows it for the real library. Empty when unknown.
  std::function<std::string(const BoardAddress& board)> boardPath;
  // Called each time a board does not answer an open: the program's Linux build checks there for
  // board nodes the user may not open.
  std::function<void()> boardAbsent;
};

class BoardSession {
 public:
  BoardSession(const common::BoardLibrary& library, ActionResults& results,
               Interruption& interruption, SessionHooks hooks = {});
  ~BoardSession();
  BoardSession(const BoardSession&) = delete;
  BoardSession& operator=(const BoardSession&) = delete;

  // False, with the reason given to the results, when a board was absent, refused or would not
  // close, or a pulse was interrupted.
  bool run(const Action& action);

  // Closes every board still open; false if one would not close.
  bool closeAll();

 private:
  MirdaneHandle& handleOf(const BoardAddress& board);
  // closeMirdane; false, reported, when it fails.
  bool closeBoard(const BoardAddress& board, MirdaneHandle handle);
  // The board's handle, opening it on first use; NULL (reported) when it does not answer.
  MirdaneHandle openBoard(const BoardAddress& board);
  MirdaneHandle openOrAbsent(const BoardAddress& board);
  // readRelayData of every output into `states`; false when the call fails.
  bool readStates(MirdaneHandle handle, const BoardAddress& board,
                  std::vector<std::uint8_t>& states);
  bool list();
  bool get(const Action& action);
  bool set(const Action& action);
  bool setAll(const Action& action);
  bool toggle(const Action& action);
  bool pulse(const Action& action);
  bool refused(const Action& action, const std::string& consequence = "");

  const common::BoardLibrary& library_;
  ActionResults& results_;
  Interruption& interruption_;
  SessionHooks hooks_;
  std::array<MirdaneHandle, 10> handles_{};  // [common::boardIndex(board)]
};

// Runs the actions in order, stops at the first that fails or at an interruption, closes every
// board, lets the results finish and returns the exit status: 0, kExitBoardFailure, or the
// interruption's.
int runActions(const std::vector<Action>& actions, const common::BoardLibrary& library,
               ActionResults& results, Interruption& interruption, SessionHooks hooks = {});

}  // namespace mirdane::cli
