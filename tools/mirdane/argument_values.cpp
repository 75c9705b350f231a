/*
 * Turns single words of the command line into checked numbers, states and durations, and a
 * duration back into text. Each parser first decides whether the word has the right form and then
 * whether its value fits, throwing UsageError with a message for the person typing. Output numbers
 * and state lists depend on the board's series, so the board has to be parsed before them. No
 * state is kept between calls.
 */
#include "argument_values.h"

#include <cctype>
#include <optional>

namespace mirdane::cli {
namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for non-ASCII bytes.
std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string outputRange(std::int32_t series) { return "1-" + std::to_string(outputsOf(series)); }

constexpr long long kMillisecondsPerMinute = 60'000;
// 60 * 60,000 gives 3,600,000 ms, the upper bound parseDuration holds to.
constexpr long long kLongestPulse = 60 * kMillisecondsPerMinute;

std::string durationForm() { return "a number and a unit: ms, s or min, e.g. 500ms, 2s"; }

}  // namespace

std::int32_t parseOutput(const std::string& text, const BoardAddress& board) {
  const std::optional<long long> output = common::decimalInteger(text);
  if (!output) {
    throw UsageError("'" + text + "' is not an output number (" + outputRange(board.series) +
                     " on a " + seriesName(board.series) + " board)");
  }
  // Compared as long long, before the narrowing cast below, so a huge number is refused instead of
  // wrapping into the valid range.
  if (*output < 1 || *output > outputsOf(board.series)) {
    throw UsageError("output " + text + " is out of range for a " + seriesName(board.series) +
                     " board (" + outputRange(board.series) + ")");
  }
  return static_cast<std::int32_t>(*output);
}

namespace {

// Shared by parseState, which throws on no match, and isState, which only asks. The digits must
// stand alone: "1" is a state, "01" is not.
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
  // The count is checked before the words, so a list that is both too short and misspelt is
  // reported as too short.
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
  // Digits, an optional fraction, a unit; computed in whole numbers so 0.1s is exactly 100ms.
  std::size_t at = 0;
  // Takes the run of digits at `at` and moves `at` past it; the result is empty when there is
  // none.
  const auto digits = [&] {
    const std::size_t start = at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0) ++at;
    return text.substr(start, at - start);
  };
  const std::string whole = digits();
  std::string fraction;
  if (at < text.size() && text[at] == '.') {
    ++at;
    fraction = digits();
  }
  // The unit is the whole remainder, so "2 s" (unit " s") and "1.2.3s" (unit ".3s") match no unit
  // and are refused.
  const std::string unit = lowerCase(text.substr(at));
  const long long perUnit = unit == "ms"    ? 1
                            : unit == "s"   ? 1000
                            : unit == "min" ? kMillisecondsPerMinute
                                            : 0;
  // One side of the point may be empty: ".5s" and "2.s" both pass. Refusing a zero perUnit here
  // also protects the division by it further down.
  if ((whole.empty() && fraction.empty()) || perUnit == 0) {
    throw UsageError("'" + text + "' is not a duration (" + durationForm() + ")");
  }
  const std::string outOfRange = "duration " + text + " is out of range (1ms to 60min)";
  // Nine digits or fewer keep the arithmetic below within long long; more are out of range.
  if (whole.size() > 9 || fraction.size() > 9) throw UsageError(outOfRange);
  long long scale = 1;
  for (std::size_t i = 0; i < fraction.size(); ++i) scale *= 10;
  // Joins whole and fraction into one integer: "1.5s" has scale 10 and scaled 1 * 10 + 5 = 15,
  // which ends as 15 * 1000 / 10 = 1500 ms.
  const long long scaled = (whole.empty() ? 0 : std::stoll(whole)) * scale +
                           (fraction.empty() ? 0 : std::stoll(fraction));
  // scaled * perUnit > kLongestPulse * scale, asked without overflowing.
  if (scaled > kLongestPulse * scale / perUnit) throw UsageError(outOfRange);
  // "0.0005s" gives 5 * 1000 % 10000 = 5000, a part of a millisecond, and is refused rather than
  // rounded.
  if (scaled * perUnit % scale != 0) {
    throw UsageError("duration " + text + " is not a whole number of milliseconds");
  }
  const long long milliseconds = scaled * perUnit / scale;
  // Zero, as in "0s", gets through the checks above and is stopped here.
  if (milliseconds < 1 || milliseconds > kLongestPulse) throw UsageError(outOfRange);
  return std::chrono::milliseconds(milliseconds);
}

// Tries minutes, then seconds, then falls back to milliseconds: 60000 gives "1min", 90000 gives
// "90s", 1500 gives "1500ms". Zero divides evenly by every unit, so it is kept out of the first
// two and shows as "0ms".
std::string durationText(std::chrono::milliseconds duration) {
  const long long ms = duration.count();
  if (ms != 0 && ms % kMillisecondsPerMinute == 0) {
    return std::to_string(ms / kMillisecondsPerMinute) + "min";
  }
  if (ms != 0 && ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace mirdane::cli
