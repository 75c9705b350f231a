/*
 * Carries out parsed actions one after another on the boards and reports what happened. runActions
 * feeds each action to a BoardSession, which opens the board when first needed, calls the library
 * and passes the outcome to the results. Handles are kept in one slot per board, where null means
 * not open, so later actions reuse them. A failure is reported where it is noticed and travels up
 * as false, which stops the run. Boards are closed before the exit status is worked out and the
 * results are finished.
 */
#include "board_session.h"

#include <cstdint>
#include <string>

#include "argument_values.h"
#include "command_line.h"

namespace mirdane::cli {
namespace {

// Where the run was ended early, `when` ("before", "during", "after") `action`. A failed write to
// standard output, which the line before names, ends it as a signal does.
std::string endedAt(const Interruption& interruption, const char* when, const Action& action) {
  const std::string where = std::string(when) + " '" + action.text + "'";
  if (interruption.exitStatus() == kExitOutputFailed) {
    return "ended " + where + " since standard output could not be written";
  }
  return "interrupted " + where;
}

}  // namespace

// The library, results and interruption are held by reference and must outlive the session; the
// hooks are taken over.
BoardSession::BoardSession(const common::BoardLibrary& library, ActionResults& results,
                           Interruption& interruption, SessionHooks hooks)
    : library_(library), results_(results), interruption_(interruption), hooks_(std::move(hooks)) {}

// Covers a session left without an explicit closeAll. After one, every slot is null and this does
// nothing.
BoardSession::~BoardSession() { closeAll(); }

bool BoardSession::run(const Action& action) {
  switch (action.kind) {
    case ActionKind::kList:
      return list();
    case ActionKind::kGet:
      return get(action);
    case ActionKind::kSet:
      return set(action);
    case ActionKind::kSetAll:
      return setAll(action);
    case ActionKind::kToggle:
      return toggle(action);
    case ActionKind::kPulse:
      return pulse(action);
  }
  return false;
}

bool BoardSession::closeAll() {
  bool closed = true;
  for (const BoardAddress& board : common::allBoardAddresses()) {
    MirdaneHandle& handle = handleOf(board);
    if (handle == nullptr) continue;
    // closeBoard stands left of && so that it still runs after an earlier board failed to close.
    // The slot is cleared even on failure, so a second closeAll does not try that handle again.
    closed = closeBoard(board, handle) && closed;
    handle = nullptr;
  }
  return closed;
}

bool BoardSession::closeBoard(const BoardAddress& board, MirdaneHandle handle) {
  if (library_.close(handle, board.series, board.boardNumber) == 0) return true;
  results_.failed("board " + addressText(board) + " could not be closed");
  return false;
}

// Returns a reference so that callers can fill or clear the slot itself.
MirdaneHandle& BoardSession::handleOf(const BoardAddress& board) {
  return handles_[common::boardIndex(board)];
}

MirdaneHandle BoardSession::openOrAbsent(const BoardAddress& board) {
  const MirdaneHandle handle = library_.open(nullptr, board.series, board.boardNumber);
  if (handle == nullptr && hooks_.boardAbsent) hooks_.boardAbsent();
  return handle;
}

// A handle already kept is returned without asking the board again. A failed open leaves the slot
// null, so another call would try once more.
MirdaneHandle BoardSession::openBoard(const BoardAddress& board) {
  MirdaneHandle& handle = handleOf(board);
  if (handle == nullptr) handle = openOrAbsent(board);
  if (handle == nullptr) {
    results_.failed("board " + addressText(board) + " is not present or does not answer");
  }
  return handle;
}

// Probes every board, including those that earlier actions hold open. An absent board is not a
// failure here; only a board that will not close makes the result false, and the listing is still
// completed in that case.
bool BoardSession::list() {
  int present = 0;
  bool closed = true;
  for (const BoardAddress& board : common::allBoardAddresses()) {
    MirdaneHandle& kept = handleOf(board);
    // Opening an open board checks it again and hands back the same handle, or drops it when
    // the board has gone.
    const MirdaneHandle handle = openOrAbsent(board);
    if (handle == nullptr) {
      // The old handle is no longer valid once the board has gone, so it is forgotten rather than
      // closed.
      kept = nullptr;
      continue;
    }
    ++present;
    results_.boardListed({board, hooks_.boardPath ? hooks_.boardPath(board) : ""});
    // A board opened just for this listing is closed at once, while one that was in use before
    // stays open for the actions that follow.
    if (kept == nullptr) {
      closed = closeBoard(board, handle) && closed;
    } else {
      kept = handle;
    }
  }
  results_.listEnded(present);
  return closed;
}

bool BoardSession::readStates(MirdaneHandle handle, const BoardAddress& board,
                              std::vector<std::uint8_t>& states) {
  // The library is given the buffer's length, so the buffer is sized to the board's series first:
  // five bytes for series 0, nine for series 1.
  states.assign(static_cast<std::size_t>(outputsOf(board.series)), 0);
  return library_.read(handle, board.series, board.boardNumber, states.data(),
                       static_cast<std::int32_t>(states.size())) == 0;
}

bool BoardSession::get(const Action& action) {
  const MirdaneHandle handle = openBoard(action.board);
  if (handle == nullptr) return false;
  std::vector<std::uint8_t> states;
  if (!readStates(handle, action.board, states)) return refused(action);
  results_.statesRead(action.board, states);
  return true;
}

bool BoardSession::set(const Action& action) {
  const MirdaneHandle handle = openBoard(action.board);
  if (handle == nullptr) return false;
  if (library_.writeOne(handle, action.board.series, action.board.boardNumber, action.output,
                        action.state) != 0) {
    return refused(action);
  }
  results_.outputSwitched(action, action.state);
  return true;
}

bool BoardSession::setAll(const Action& action) {
  const MirdaneHandle handle = openBoard(action.board);
  if (handle == nullptr) return false;
  std::vector<std::uint8_t> values = action.values;  // the library rewrites them in place
  if (library_.writeAll(handle, action.board.series, action.board.boardNumber, values.data(),
                        static_cast<std::int32_t>(values.size())) != 0) {
    return refused(action);
  }
  results_.allSet(action);
  return true;
}

// Reads the board's present states rather than remembering what was last written. Outputs count
// from 1 and the bytes from 0, so output 3 is judged by states[2]; the parser's range check keeps
// that index inside the buffer.
bool BoardSession::toggle(const Action& action) {
  const MirdaneHandle handle = openBoard(action.board);
  if (handle == nullptr) return false;
  std::vector<std::uint8_t> states;
  if (!readStates(handle, action.board, states)) return refused(action);
  // Any state byte but 0 counts as on, so a board's own values toggle to off.
  const std::uint8_t state = states[static_cast<std::size_t>(action.output - 1)] == 0 ? 1 : 0;
  if (library_.writeOne(handle, action.board.series, action.board.boardNumber, action.output,
                        state) != 0) {
    return refused(action);
  }
  results_.outputSwitched(action, state);
  return true;
}

// Once the on command has been sent, every path through here sends off before returning. The order
// of the steps below keeps that promise, so no early return may be put between the two writes.
bool BoardSession::pulse(const Action& action) {
  const MirdaneHandle handle = openBoard(action.board);
  if (handle == nullptr) return false;
  // The run was ended while the board was opened: the output is not switched on at all.
  if (interruption_.exitStatus() != 0) {
    results_.failed(endedAt(interruption_, "before", action));
    return false;
  }
  const auto write = [&](std::uint8_t state) {
    return library_.writeOne(handle, action.board.series, action.board.boardNumber, action.output,
                             state) == 0;
  };
  if (!write(1)) {
    // A command that got no answer may still have switched the output on.
    write(0);
    // The result of the off command is not looked at, since the action is reported as refused
    // either way.
    return refused(action);
  }
  results_.pulseBegun(action);
  // False means the wait was cut short. It is kept for later instead of returning, because the
  // output is still on at this point.
  const bool waited = interruption_.wait(action.duration);
  // Off is sent whatever ended the wait.
  if (!write(0)) {
    // pulseEnded is not called on this path, as the output cannot be said to be off.
    return refused(action, ": output " + std::to_string(action.output) + " may still be on");
  }
  // The end of the pulse is reported before the interruption, so the results show the output
  // switched off even when the run ends here.
  results_.pulseEnded(action, !waited);
  if (!waited) results_.failed(endedAt(interruption_, "during", action));
  return waited;
}

// Always returns false, which lets callers report and fail in one return statement.
bool BoardSession::refused(const Action& action, const std::string& consequence) {
  // The library answers -1 alike for a refusal and for no reply.
  results_.failed("board " + addressText(action.board) + " refused the command '" + action.text +
                  "' (or did not answer)" + consequence);
  return false;
}

int runActions(const std::vector<Action>& actions, const common::BoardLibrary& library,
               ActionResults& results, Interruption& interruption, SessionHooks hooks) {
  bool ok = true;
  {
    BoardSession session(library, results, interruption, std::move(hooks));
    for (std::size_t i = 0; i < actions.size() && ok; ++i) {
      ok = session.run(actions[i]);
      // Catches an interruption that arrived during an action that itself succeeded. An
      // interrupted pulse has already returned false with its own message, so it is not reported
      // twice.
      if (ok && interruption.exitStatus() != 0) {
        results.failed(endedAt(interruption, "after", actions[i]));
        ok = false;
      }
      // With three actions and a failure in the first, 3 - 0 - 1 = 2 were not run. When the last
      // action fails nothing is left, and no such line is written.
      const std::size_t left = actions.size() - i - 1;
      if (!ok && left > 0) results.stopped(left);
    }
    // closeAll comes first in the && so that boards are closed after a failed action too. Closing
    // here rather than in the destructor lets a board that will not close count towards the exit
    // status.
    ok = session.closeAll() && ok;
  }
  // Read after closing, so an interruption during the closing still counts. It takes precedence
  // over a board failure: an interrupted pulse leaves ok false, yet the run ends with the
  // interruption's status.
  const int status =
      interruption.exitStatus() != 0 ? interruption.exitStatus() : (ok ? 0 : kExitBoardFailure);
  results.finished(status);
  return status;
}

}  // namespace mirdane::cli
