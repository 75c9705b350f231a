/*
 * Turns the words typed for an action into checked values, and a duration back into text. Output
 * numbers and full state lists are checked against the output count of the board's series, so the
 * board address has to be parsed before them. Bad input leaves as a UsageError carrying the
 * message for the user.
 */
#include "argument_values.h"

#include <cctype>
#include <optional>

#include "common/duration.h"

namespace mirdane::cli {
namespace {

std::string lowerCase(std::string text) {
  // A plain char may be negative, and std::tolower is undefined for negative values other than
  // EOF, hence the cast to unsigned char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string outputRange(std::int32_t series) { return "1-" + std::to_string(outputsOf(series)); }

constexpr long long kMillisecondsPerMinute = 60'000;
constexpr long long kLongestPulse = 60 * kMillisecondsPerMinute;

}  // namespace

std::int32_t parseOutput(const std::string& text, const BoardAddress& board) {
  const std::optional<long long> output = common::decimalInteger(text);
  if (!output) {
    throw UsageError("'" + text + "' is not an output number (" + outputRange(board.series) +
                     " on a " + seriesName(board.series) + " board)");
  }
  // Compared while still a long long: 4294967297 is refused here, but narrowed to 32 bits first it
  // would pass as output 1.
  if (*output < 1 || *output > outputsOf(board.series)) {
    throw UsageError("output " + text + " is out of range for a " + seriesName(board.series) +
                     " board (" + outputRange(board.series) + ")");
  }
  return static_cast<std::int32_t>(*output);
}

namespace {

// Gives nullopt instead of throwing, so isState can ask about a word that parseState would refuse.
std::optional<std::uint8_t> stateNamed(const std::string& text) {
  const std::string word = lowerCase(text);
  if (word == "on" || word == "1") return 1;
  if (word == "off" || word == "0") return 0;
  return std::nullopt;
}

}  // namespace

std::uint8_t parseState(const std::string& text) {
  if (const std::optional<std::uint8_t> state = stateNamed(text)) return *state;
  throw UsageError("'" + text + "' is not a state (on, off, 1, 0)");
}

bool isState(const std::string& text) { return stateNamed(text).has_value(); }

std::vector<std::uint8_t> parseAllStates(const std::vector<std::string>& texts,
                                         const BoardAddress& board) {
  const int needed = outputsOf(board.series);
  // The count comes first, so a wrong count is reported even when one of the words is no state
  // either.
  if (static_cast<int>(texts.size()) != needed) {
    throw UsageError("set-all on a " + std::string(seriesName(board.series)) + " board needs " +
                     std::to_string(needed) + " values, got " + std::to_string(texts.size()));
  }
  std::vector<std::uint8_t> states;
  states.reserve(texts.size());
  for (const std::string& text : texts) states.push_back(parseState(text));
  return states;
}

std::chrono::milliseconds parseDuration(const std::string& text) {
  try {
    return common::parseDuration(
        "", text,
        {std::chrono::milliseconds(1), std::chrono::milliseconds(kLongestPulse),
         common::BareNumber::refused});
  } catch (const common::InvalidValue& error) {
    // Rethrown with its text unchanged, so callers see the same exception type as from the other
    // parsers here.
    throw UsageError(error.what());
  }
}

std::string durationText(std::chrono::milliseconds duration) {
  return common::durationText(duration);
}

}  // namespace mirdane::cli
