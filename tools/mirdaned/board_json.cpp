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
  return object;
}

std::string boardJsonText(const BoardSnapshot& board) {
  if (board.json) return *board.json;
  return boardJson(board).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string boardEventText(std::string_view cause, std::string_view boardJsonText) {
  // The members in the order nlohmann-json writes an object's: by name.
  const std::string causeText =
      json(std::string(cause)).dump(-1, ' ', false, json::error_handler_t::replace);
  std::string text;
  text.reserve(boardJsonText.size() + causeText.size() + 40);
  text += "event: board\ndata: {\"board\":";
  text += boardJsonText;
  text += ",\"cause\":";
  text += causeText;
  text += "}\n\n";
  return text;
}

}  // namespace mirdane::daemon
