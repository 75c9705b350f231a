/*
 * Carries out parsed actions one at a time against the relay library and prints what happened.
 * Handles sit in one table with a slot per board, null meaning not open; openBoard fills a slot on
 * first use, later actions reuse it, and closeAll empties the table. runActions drives a whole
 * run: it stops at the first failure, closes the boards and turns both outcomes into the exit
 * status.
 */
#include "board_session.h"

#include <cstdint>

#include "argument_values.h"
#include "command_line.h"
#include "report_text.h"

namespace mirdane::cli {

// The streams are held by reference and must outlive the session, whose destructor may still write
// to err.
BoardSession::BoardSession(std::ostream& out, std::ostream& err, LastAnswerPath lastAnswerPath)
    : out_(out), err_(err), lastAnswerPath_(std::move(lastAnswerPath)) {}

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
  }
  return false;
}

bool BoardSession::closeAll() {
  bool closed = true;
  for (std::int32_t series = 0; series <= 1; ++series) {
    for (std::int32_t boardNumber = 1; boardNumber <= 5; ++boardNumber) {
      const BoardAddress board{series, boardNumber};
      MirdaneHandle& handle = handleOf(board);
      if (handle == nullptr) continue;
      // closeBoard stands first in the expression so that this board is still closed after an
      // earlier one has failed.
      closed = closeBoard(board, handle) && closed;
      // Cleared even when the close failed, so a second closeAll, such as the destructor's, does
      // not use the handle again.
      handle = nullptr;
    }
  }
  return closed;
}

bool BoardSession::closeBoard(const BoardAddress& board, MirdaneHandle handle) {
  if (closeMirdane(handle, board.series, board.boardNumber) == 0) return true;
  err_ << "board " << addressText(board) << " could not be closed\n";
  return false;
}

MirdaneHandle& BoardSession::handleOf(const BoardAddress& board) {
  // Series 1, board 3 gives 1 * 5 + 3 - 1 = 7. Nothing checks the range here, so the address must
  // already be valid.
  return handles_[static_cast<std::size_t>(board.series * 5 + board.boardNumber - 1)];
}

MirdaneHandle BoardSession::openBoard(const BoardAddress& board) {
  MirdaneHandle& handle = handleOf(board);
  // A failed open leaves the slot null, so a later call for the same board tries again.
  if (handle == nullptr) handle = openMirdane(nullptr, board.series, board.boardNumber);
  if (handle == nullptr) {
    err_ << "board " << addressText(board) << " is not present or does not answer\n";
  }
  return handle;
}

bool BoardSession::list() {
  int present = 0;
  bool closed = true;
  for (std::int32_t series = 0; series <= 1; ++series) {
    for (std::int32_t boardNumber = 1; boardNumber <= 5; ++boardNumber) {
      const BoardAddress board{series, boardNumber};
      MirdaneHandle& kept = handleOf(board);
      // Opening an open board checks it again and hands back the same handle, or drops it when
      // the board has gone.
      const MirdaneHandle handle = openMirdane(nullptr, series, boardNumber);
      if (handle == nullptr) {
        kept = nullptr;
        continue;
      }
      ++present;
      out_ << "board " << addressText(board) << "  " << outputsOf(series) << " outputs";
      // Asked straight after the open, while this board is still the one that answered last.
      const std::string path = lastAnswerPath_ ? lastAnswerPath_() : std::string();
      if (!path.empty()) out_ << "  " << path;
      out_ << '\n';
      // A board that was not open before is closed again; one opened by an earlier action stays
      // open for those that follow.
      if (kept == nullptr) {
        closed = closeBoard(board, handle) && closed;
      } else {
        kept = handle;
      }
    }
  }
  // Finding no board is not a failure; the result depends on the closes alone.
  if (present == 0) {
    out_ << "no boards present\n";
  } else {
    out_ << present << (present == 1 ? " board" : " boards") << " present\n";
  }
  return closed;
}

bool BoardSession::get(const Action& action) {
  const MirdaneHandle handle = openBoard(action.board);
  if (handle == nullptr) return false;
  const int count = outputsOf(action.board.series);
  std::vector<std::uint8_t> states(static_cast<std::size_t>(count));
  if (readRelayData(handle, action.board.series, action.board.boardNumber, states.data(), count) !=
      0) {
    return refused(action);
  }
  out_ << "board " << addressText(action.board) << " (" << count
       << " outputs): " << statesText(states) << '\n';
  return true;
}

bool BoardSession::set(const Action& action) {
  const MirdaneHandle handle = openBoard(action.board);
  if (handle == nullptr) return false;
  if (writeRelayOutput(handle, action.board.series, action.board.boardNumber, action.output,
                       action.state) != 0) {
    return refused(action);
  }
  out_ << "board " << addressText(action.board) << ": output " << action.output
       << (action.state != 0 ? " on" : " off") << '\n';
  return true;
}

bool BoardSession::setAll(const Action& action) {
  const MirdaneHandle handle = openBoard(action.board);
  if (handle == nullptr) return false;
  std::vector<std::uint8_t> values = action.values;  // the library rewrites them in place
  if (writeRelayOutputAll(handle, action.board.series, action.board.boardNumber, values.data(),
                          static_cast<std::int32_t>(values.size())) != 0) {
    return refused(action);
  }
  // Prints the action's own values, since the call may have changed the copy.
  out_ << "board " << addressText(action.board) << ": " << statesText(action.values) << '\n';
  return true;
}

bool BoardSession::refused(const Action& action) {
  // The library answers -1 alike for a refusal and for no reply.
  err_ << "board " << addressText(action.board) << " refused the command '" << action.text
       << "' (or did not answer)\n";
  return false;
}

int runActions(const std::vector<Action>& actions, std::ostream& out, std::ostream& err,
               LastAnswerPath lastAnswerPath) {
  BoardSession session(out, err, std::move(lastAnswerPath));
  bool ok = true;
  for (std::size_t i = 0; i < actions.size() && ok; ++i) {
    ok = session.run(actions[i]);
    // With four actions and a failure at index 1, left is 4 - 1 - 1 = 2.
    const std::size_t left = actions.size() - i - 1;
    if (!ok && left > 0) {
      err << "stopped: " << left << (left == 1 ? " action was" : " actions were") << " not run\n";
    }
  }
  // Called here and not left to the destructor, because a failed close has to reach the exit
  // status. It runs after a failed action too.
  const bool closed = session.closeAll();
  return ok && closed ? 0 : kExitBoardFailure;
}

}  // namespace mirdane::cli
