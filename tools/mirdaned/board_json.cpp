/*
 * Turns a board snapshot into JSON text, and that text into one server-sent event. The board
 * service calls boardJsonText before the snapshot has its text, so it is serialised then; later
 * calls return the stored copy.
 */
#include "board_json.h"

namespace mirdane::daemon {

using nlohmann::json;

json boardJson(const BoardSnapshot& board) {
  json object = {{"address", common::addressText(board.address)},
                 {"series", board.address.series},
                 {"board", board.address.boardNumber},
                 {"outputs", board.outputs},
                 {"states", board.states},
                 {"status", statusText(board.status)},
                 {"pulsing", board.pulsing}};
  object["last_error"] = board.lastError.empty() ? json(nullptr) : json(board.lastError);
  // The rules' additions: a name for the board and each output, when each output's longest
  // on-time ends, and the locked outputs.
  object["name"] = board.name.empty() ? json(nullptr) : json(board.name);
  json names = json::array();
  json offAt = json::array();
  // outputNames is empty when no output is named, and offAt when no deadline is armed, hence the
  // size checks; both arrays still get one entry per output, null where nothing is set.
  for (std::size_t i = 0; i < static_cast<std::size_t>(board.outputs); ++i) {
    const bool named = i < board.outputNames.size() && !board.outputNames[i].empty();
    names.push_back(named ? json(board.outputNames[i]) : json(nullptr));
    const bool armed = i < board.offAt.size() && board.offAt[i];
    offAt.push_back(armed ? json(utcTimeText(*board.offAt[i])) : json(nullptr));
  }
  object["output_names"] = std::move(names);
  object["off_at"] = std::move(offAt);
  object["locked"] = board.locked;
  return object;
}

std::string boardJsonText(const BoardSnapshot& board) {
  if (board.json) return *board.json;
  // With replace, a name holding invalid UTF-8 gets substitute characters; the default handler
  // would throw.
  return boardJson(board).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string boardEventText(std::string_view cause, std::string_view boardJsonText) {
  // The members in the order nlohmann-json writes an object's: by name.
  const std::string causeText =
      json(std::string(cause)).dump(-1, ' ', false, json::error_handler_t::replace);
  std::string text;
  // The fixed pieces take 28 + 9 + 3 = 40 characters, so the appends need no reallocation.
  text.reserve(boardJsonText.size() + causeText.size() + 40);
  text += "event: board\ndata: {\"board\":";
  text += boardJsonText;
  text += ",\"cause\":";
  text += causeText;
  text += "}\n\n";
  return text;
}

}  // namespace mirdane::daemon
