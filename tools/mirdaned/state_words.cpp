#include "state_words.h"

namespace mirdane::daemon {
namespace {

constexpr std::size_t kQuotedLimit = 64;

bool sameWord(std::string_view given, std::string_view upper) {
  if (given.size() != upper.size()) return false;
  for (std::size_t i = 0; i < given.size(); ++i) {
    char c = given[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// The value as JSON text, never throwing on bytes that are not UTF-8 (a text payload may hold
// any), cut at a character boundary when long.
std::string quoted(const nlohmann::json& value) {
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() <= kQuotedLimit) return text;
  std::size_t cut = kQuotedLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...";
}

}  // namespace

std::optional<StateWord> stateOfText(std::string_view word, bool toggleAllowed) {
  if (sameWord(word, "ON") || sameWord(word, "TRUE") || word == "1") return StateWord::on;
  if (sameWord(word, "OFF") || sameWord(word, "FALSE") || word == "0") return StateWord::off;
  if (toggleAllowed && sameWord(word, "TOGGLE")) return StateWord::toggle;
  return std::nullopt;
}

std::optional<bool> stateOfJson(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= 1) return number == 1;
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number == 0 || number == 1) return number == 1;
    return std::nullopt;
  }
  if (value.is_string()) {
    const std::optional<StateWord> word = stateOfText(value.get_ref<const std::string&>(), false);
    if (word) return *word == StateWord::on;
  }
  return std::nullopt;
}

std::string stateRefusal(const std::string& what, const nlohmann::json& value, bool toggleAllowed) {
  return what + " is " + quoted(value) +
         "; a state is ON or OFF (any case), true or false, 1 or 0" +
         (toggleAllowed ? ", or TOGGLE to switch it over" : "");
}

StateList stateListOf(const nlohmann::json& states) {
  StateList list;
  if (!states.is_array()) {
    list.refusal =
        "states is " + quoted(states) + "; it must be an array of 0 and 1, one per output";
    return list;
  }
  for (std::size_t i = 0; i < states.size(); ++i) {
    const std::optional<bool> on = stateOfJson(states[i]);
    if (!on) {
      list.states.clear();
      list.refusal = stateRefusal("states[" + std::to_string(i) + "]", states[i]);
      return list;
    }
    list.states.push_back(*on ? 1 : 0);
  }
  return list;
}

}  // namespace mirdane::daemon
