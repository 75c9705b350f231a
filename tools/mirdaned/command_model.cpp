/*
 * Turns what a request carries, as text or JSON, into a Command, and throws a CommandRefusal when
 * the words make no sense. The checks stop at form: board and output names are parsed first, then
 * a state or pulse is read into a Command factory, and numeric ranges are mostly left to whoever
 * runs the Command. Failures of the common parsers arrive as InvalidValue and leave as refusals.
 * Nothing is kept between calls.
 */
#include "command_model.h"

#include <climits>

#include "api.h"  // printable
#include "common/duration.h"
#include "state_words.h"

namespace mirdane::daemon {
namespace {

using nlohmann::json;

CommandRefusal badValue(std::string message) { return {"invalid_value", std::move(message)}; }

std::string pulseRange() { return "(1 to " + std::to_string(kMaxPulseMilliseconds) + ")"; }

}  // namespace

common::BoardAddress boardNamed(const std::string& text, char separator) {
  try {
    return common::parseBoardAddress(text, separator);
  } catch (const common::InvalidValue& error) {
    throw CommandRefusal{"no_such_board",
                         "no board " + printable(text) + ": " + printable(error.what(), 300)};
  }
}

long long outputNamed(const common::BoardAddress& board, const std::string& text) {
  const std::optional<long long> output = common::decimalInteger(text);
  if (!output) {
    throw CommandRefusal{"no_such_output",
                         "board " + common::addressText(board) + " has no output '" +
                             printable(text) + "' (outputs 1 to " +
                             std::to_string(common::outputsOf(board.series)) + ")"};
  }
  return *output;
}

Command setAllOf(const json& body) {
  // On a body that is not an object find() gives end(), so an array or a bare number is refused as
  // having no states.
  const auto states = body.find("states");
  if (states == body.end()) {
    throw badValue("states is missing: send {\"states\": [0, 1, ...]}, one state per output");
  }
  StateList list = stateListOf(*states);
  if (!list.refusal.empty()) throw badValue(std::move(list.refusal));
  return Command::setAll(std::move(list.states));
}

Command setOneOf(long long output, const json& on) {
  const std::optional<bool> state = stateOfJson(on);
  if (!state) throw badValue(stateRefusal("on", on));
  return Command::setOne(output, *state);
}

Command setOneOfText(long long output, const std::string& word) {
  const std::optional<StateWord> state = stateOfText(word, true);
  if (!state) throw badValue(stateRefusal("the message", word, true));
  // Must come before the next line, which reads every word but on as off: a toggle reaching it
  // would switch the output off.
  if (*state == StateWord::toggle) return Command::toggle(output);
  return Command::setOne(output, *state == StateWord::on);
}

Command pulseOfText(long long output, const std::string& text) {
  // A whole number is milliseconds, its range the service's (so "0" reads the same as {"ms": 0}).
  if (const std::optional<long long> ms = common::decimalInteger(text)) {
    return Command::pulse(output, *ms);
  }
  try {
    const common::DurationRule rule{std::chrono::milliseconds(1),
                                    std::chrono::milliseconds(kMaxPulseMilliseconds),
                                    common::BareNumber::milliseconds};
    return Command::pulse(output, common::parseDuration("pulse", printable(text), rule).count());
  } catch (const common::InvalidValue& error) {
    throw badValue(error.what());
  }
}

Command pulseOf(long long output, const json& ms) {
  if (ms.is_number_integer()) {
    // A JSON number above LLONG_MAX would wrap when read as signed: 18446744073709551615 would
    // become -1. Clamped, it stays positive and far above the longest pulse.
    if (ms.is_number_unsigned() &&
        ms.get<std::uint64_t>() > static_cast<std::uint64_t>(LLONG_MAX)) {
      return Command::pulse(output, LLONG_MAX);
    }
    return Command::pulse(output, ms.get<long long>());
  }
  if (ms.is_string()) return pulseOfText(output, ms.get_ref<const std::string&>());
  // Fractions end here too, even 500.0, which JSON holds as floating point. The replace handler
  // keeps dump() from throwing on text that is not valid UTF-8.
  throw badValue("ms is " + printable(ms.dump(-1, ' ', false, json::error_handler_t::replace)) +
                 "; it must be a whole number " + pulseRange());
}

}  // namespace mirdane::daemon
