/*
 * Turns the words of a command line into checked values, and values back into text for messages.
 * Numbers go through integerIn, which rejects malformed text, and then a range check before they
 * are narrowed to 32 bits. The board address has to be parsed first, because its series decides
 * which outputs parseOutput accepts and how many states parseAllStates wants. Bad input ends in a
 * UsageError.
 */
#include "argument_values.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <optional>

namespace mirdane::cli {
namespace {

constexpr int kBoardsPerSeries = 5;

// A decimal integer, or nothing when `text` is not one. Numbers too large for long long come back
// clamped: they are out of every range anyway, and the message quotes the text as typed.
std::optional<long long> integerIn(const std::string& text) {
  long long value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // Comes before the overflow case: from_chars stops after the last digit even when the value does
  // not fit, so a very long number followed by letters is still not a number. The empty check also
  // keeps front() below valid.
  if (text.empty() || stop != end) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    return text.front() == '-' ? std::numeric_limits<long long>::min()
                               : std::numeric_limits<long long>::max();
  }
  if (error != std::errc()) return std::nullopt;
  return value;
}

std::string lowerCase(std::string text) {
  // The cast through unsigned char is needed because tolower has no defined result for most
  // negative values, which a plain char may hold.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string outputRange(std::int32_t series) { return "1-" + std::to_string(outputsOf(series)); }

constexpr long long kMillisecondsPerMinute = 60'000;
constexpr long long kLongestPulse = 60 * kMillisecondsPerMinute;

std::string durationForm() { return "a number and a unit: ms, s or min, e.g. 500ms, 2s"; }

}  // namespace

// A series other than 0 counts as nine outputs, so the series must have been range-checked first,
// as parseBoardAddress does.
int outputsOf(std::int32_t series) { return series == 0 ? 5 : 9; }

const char* seriesName(std::int32_t series) { return series == 0 ? "five-output" : "nine-output"; }

BoardAddress parseBoardAddress(const std::string& text) {
  const std::size_t colon = text.find(':');
  // The first colon splits the text, so 0:1:2 leaves 1:2 as the board part, which integerIn
  // rejects.
  const std::optional<long long> series =
      colon == std::string::npos ? std::nullopt : integerIn(text.substr(0, colon));
  const std::optional<long long> board =
      colon == std::string::npos ? std::nullopt : integerIn(text.substr(colon + 1));
  if (!series || !board) {
    throw UsageError("'" + text + "' is not a board address (SERIES:BOARD, e.g. 0:1)");
  }
  if (*series < 0 || *series > 1) {
    throw UsageError("series " + text.substr(0, colon) +
                     " is out of range (0 = five-output, 1 = nine-output)");
  }
  if (*board < 1 || *board > kBoardsPerSeries) {
    throw UsageError("board number " + text.substr(colon + 1) + " is out of range (1-5)");
  }
  // Neither cast can lose digits, because clamped and other large values have failed the range
  // checks above.
  return BoardAddress{static_cast<std::int32_t>(*series), static_cast<std::int32_t>(*board)};
}

std::int32_t parseOutput(const std::string& text, const BoardAddress& board) {
  const std::optional<long long> output = integerIn(text);
  if (!output) {
    throw UsageError("'" + text + "' is not an output number (" + outputRange(board.series) +
                     " on a " + seriesName(board.series) + " board)");
  }
  if (*output < 1 || *output > outputsOf(board.series)) {
    throw UsageError("output " + text + " is out of range for a " + seriesName(board.series) +
                     " board (" + outputRange(board.series) + ")");
  }
  return static_cast<std::int32_t>(*output);
}

std::uint8_t parseState(const std::string& text) {
  const std::string word = lowerCase(text);
  if (word == "on" || word == "1") return 1;
  if (word == "off" || word == "0") return 0;
  throw UsageError("'" + text + "' is not a state (on, off, 1, 0)");
}

std::vector<std::uint8_t> parseAllStates(const std::vector<std::string>& texts,
                                         const BoardAddress& board) {
  const int needed = outputsOf(board.series);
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
  // Takes digits from the shared position and moves it on. The result may be empty, which is how
  // .5s and 2.s both get through.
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
  // All that is left must be the unit, so a blank or a second dot, as in 1.2.3s, makes it unknown.
  const std::string unit = lowerCase(text.substr(at));
  // Zero marks an unknown unit and has to be rejected before the division by perUnit below.
  const long long perUnit = unit == "ms"    ? 1
                            : unit == "s"   ? 1000
                            : unit == "min" ? kMillisecondsPerMinute
                                            : 0;
  if ((whole.empty() && fraction.empty()) || perUnit == 0) {
    throw UsageError("'" + text + "' is not a duration (" + durationForm() + ")");
  }
  const std::string outOfRange = "duration " + text + " is out of range (1ms to 60min)";
  // Nine digits or fewer keep the arithmetic below within long long; more are out of range.
  if (whole.size() > 9 || fraction.size() > 9) throw UsageError(outOfRange);
  // The fraction is folded into one whole number: for 1.5s scale is 10 and scaled is 15, giving 15
  // * 1000 / 10 = 1500 ms.
  long long scale = 1;
  for (std::size_t i = 0; i < fraction.size(); ++i) scale *= 10;
  const long long scaled = (whole.empty() ? 0 : std::stoll(whole)) * scale +
                           (fraction.empty() ? 0 : std::stoll(fraction));
  // scaled * perUnit > kLongestPulse * scale, asked without overflowing.
  if (scaled > kLongestPulse * scale / perUnit) throw UsageError(outOfRange);
  // 0.0005s gives 5 * 1000 = 5000, which 10000 does not divide, so it is refused, not rounded. The
  // range check above keeps this product small enough.
  if (scaled * perUnit % scale != 0) {
    throw UsageError("duration " + text + " is not a whole number of milliseconds");
  }
  const long long milliseconds = scaled * perUnit / scale;
  // Catches zero, such as 0ms, which passes the checks above.
  if (milliseconds < 1 || milliseconds > kLongestPulse) throw UsageError(outOfRange);
  return std::chrono::milliseconds(milliseconds);
}

std::string durationText(std::chrono::milliseconds duration) {
  const long long ms = duration.count();
  // The largest unit that divides the value evenly is used: 120000 gives 2min, 90000 gives 90s and
  // 1500 gives 1500ms. Zero would divide evenly too, so it is kept out of both cases and reads
  // 0ms.
  if (ms != 0 && ms % kMillisecondsPerMinute == 0) {
    return std::to_string(ms / kMillisecondsPerMinute) + "min";
  }
  if (ms != 0 && ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

std::string addressText(const BoardAddress& board) {
  return std::to_string(board.series) + ":" + std::to_string(board.boardNumber);
}

}  // namespace mirdane::cli
