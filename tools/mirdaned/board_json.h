// A board as JSON, as every front end that shows boards shows it, and the text the event stream
// sends for one change. The board service makes a board's text once per change and hands it out
// with the snapshot, so that a list, a reply and a thousand event streams share it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "board_service.h"

namespace mirdane::daemon {

// The JSON object of a board.
nlohmann::json boardJson(const BoardSnapshot& board);
// boardJson(board) as text: the snapshot's own text when it carries one.
std::string boardJsonText(const BoardSnapshot& board);
// One change as the event stream sends it: "event: board\ndata: {...}\n\n", the board's JSON
// text spliced in as it is (it is valid JSON already).
std::string boardEventText(std::string_view cause, std::string_view boardJsonText);

}  // namespace mirdane::daemon
