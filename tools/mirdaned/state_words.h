// The words that say an output's state, taken alike by every front end, so that a client may
// send what it has at hand (Home Assistant's ON/OFF, Node-RED's true or 1, a script's "off"):
//
//   a text payload (MQTT S_B/N/set)   ON or OFF, true or false (any case), 1 or 0; TOGGLE (any
//                                     case) where the front end allows switching over
//   a JSON value (HTTP {"on": ...}, each member of a states array, on either front end)
//                                     true or false, the integers 0 and 1, or a string of the
//                                     words above (TOGGLE not among them)
//
// A refused value gets the same message wherever it comes, naming it and what a state is.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirdane::daemon {

enum class StateWord { off, on, toggle };

// The word exactly as given (the caller trims what its framing allows), or nothing.
std::optional<StateWord> stateOfText(std::string_view word, bool toggleAllowed);

// true for on, false for off, or nothing.
std::optional<bool> stateOfJson(const nlohmann::json& value);

// "<what> is <value>; a state is ON or OFF (any case), true or false, 1 or 0", the value quoted
// as JSON (a long one cut short) so that no byte of it can break the message.
std::string stateRefusal(const std::string& what, const nlohmann::json& value,
                         bool toggleAllowed = false);

// The states of a whole board, output 1 first, each 0 or 1; or, in `refusal`, why they are not
// (not an array, or the first member that is no state). The count is the board's to check.
struct StateList {
  std::vector<long long> states;
  std::string refusal;
};
StateList stateListOf(const nlohmann::json& states);

}  // namespace mirdane::daemon
