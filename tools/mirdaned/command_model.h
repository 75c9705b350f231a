// What a front end's words ask of a board, turned into a board-service Command, or refused with
// one code and one message whichever front end they came by:
//
//   a board        "0:1" in HTTP paths, "0_1" in MQTT topics; one parser, the separator its
//                  parameter (common::parseBoardAddress)                          no_such_board
//   an output      a decimal number; whether the board has it is the service's  no_such_output
//   a state        state_words.h                                                  invalid_value
//   a pulse        a whole number of milliseconds (its range the service's), or a duration
//                  with a unit, 500ms, 2s, 1min (common/duration.h), up to an hour  invalid_value
//
// Each throws CommandRefusal. The front end adds only its framing (a JSON body, a payload's
// size) and, over HTTP, the status for the code.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "board_service.h"

namespace mirdane::daemon {

struct CommandRefusal {
  std::string code;  // invalid_value, no_such_board, no_such_output
  std::string message;
};

// The board `text` names, its series and number separated by `separator`.
common::BoardAddress boardNamed(const std::string& text, char separator);

// The output `text` names on `board`: any decimal number (the service refuses one the board
// lacks, with the same message).
long long outputNamed(const common::BoardAddress& board, const std::string& text);

// {"states": [...]}, one state per output (the count is the service's to check).
Command setAllOf(const nlohmann::json& body);

// A JSON state for one output: {"on": ...} over HTTP.
Command setOneOf(long long output, const nlohmann::json& on);

// A text payload for one output, trimmed already: a state word or TOGGLE.
Command setOneOfText(long long output, const std::string& word);

// A pulse length as JSON ({"ms": 500}, or a string such as "500ms") or as text ("500", "2s").
Command pulseOf(long long output, const nlohmann::json& ms);
Command pulseOfText(long long output, const std::string& text);

}  // namespace mirdane::daemon
