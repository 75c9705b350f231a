/*
 * Reads durations such as "1.5s" into whole milliseconds within a caller's range, and writes
 * durations back as short text for the messages. parseDuration works in integers throughout: it
 * scales the decimal fraction away, checks the upper limit before multiplying by the unit, and
 * refuses what does not come out as a whole millisecond.
 */
#include "common/duration.h"

#include <cctype>

namespace mirdane::common {
namespace {

constexpr long long kSecond = 1000;
constexpr long long kMinute = 60 * kSecond;
constexpr long long kHour = 60 * kMinute;

std::string lowerCase(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string formOf(BareNumber bare) {
  const std::string units = "a number and a unit: ms, s, m or min, h, e.g. 500ms, 2s, 1.5s";
  switch (bare) {
    case BareNumber::milliseconds:
      return "a number of milliseconds, or " + units;
    case BareNumber::seconds:
      return "a number of seconds, or " + units;
    case BareNumber::refused:
      break;
  }
  return units;
}

}  // namespace

// Picks the largest unit that divides evenly: 90000 gives "90s", 1500 gives "1500ms". Exactly one
// hour stays "60min", since the first test is strict. Zero divides by everything, so it is kept
// out of the larger units and gives "0ms".
std::string durationText(std::chrono::milliseconds duration) {
  const long long ms = duration.count();
  if (ms > kHour && ms % kHour == 0) return std::to_string(ms / kHour) + "h";
  if (ms != 0 && ms % kMinute == 0) return std::to_string(ms / kMinute) + "min";
  if (ms != 0 && ms % kSecond == 0) return std::to_string(ms / kSecond) + "s";
  return std::to_string(ms) + "ms";
}

std::chrono::milliseconds parseDuration(const std::string& what, const std::string& text,
                                        const DurationRule& rule) {
  const std::string range = "(" + durationText(rule.least) + " to " + durationText(rule.most) + ")";
  std::size_t at = 0;
  // Takes the run of digits at the cursor and moves the cursor past it; the run may be empty,
  // which lets ".5s" and "2.s" through.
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
  const std::string unit = lowerCase(text.substr(at));
  // A bare number that is refused gets factor 0, the same mark an unknown unit gets below, so one
  // test catches both. A sign or a space also ends up in the unit and fails there.
  const long long bare = rule.bare == BareNumber::milliseconds ? 1
                         : rule.bare == BareNumber::seconds    ? kSecond
                                                               : 0;
  const long long perUnit = unit == "ms"                   ? 1
                            : unit == "s"                  ? kSecond
                            : unit == "m" || unit == "min" ? kMinute
                            : unit == "h"                  ? kHour
                            : unit.empty()                 ? bare
                                                           : 0;
  if ((whole.empty() && fraction.empty()) || perUnit == 0) {
    // The substr drops the parentheses around the range, because the text already stands in a
    // sentence with parentheses of its own.
    throw InvalidValue((what.empty() ? "" : what + " ") + "'" + text + "' is not a duration from " +
                       range.substr(1, range.size() - 2) + " (" + formOf(rule.bare) + ")");
  }
  const std::string named = (what.empty() ? "duration" : what) + " " + text;
  const std::string outOfRange = named + " is out of range " + range;
  // Nine digits or fewer keep the arithmetic below within long long; more are out of range.
  if (whole.size() > 9 || fraction.size() > 9) throw InvalidValue(outOfRange);
  long long scale = 1;
  for (std::size_t i = 0; i < fraction.size(); ++i) scale *= 10;
  // The digits without their decimal point: "1.5" has scale 10 and becomes 1 * 10 + 5 = 15.
  const long long scaled = (whole.empty() ? 0 : std::stoll(whole)) * scale +
                           (fraction.empty() ? 0 : std::stoll(fraction));
  const long long most = rule.most.count();
  // scaled * perUnit > most * scale, asked without overflowing (most * scale stays below 2^63
  // for any most under a year).
  if (scaled > most * scale / perUnit) throw InvalidValue(outOfRange);
  // The limit check above keeps this product within most * scale, so it cannot overflow. "1.5s"
  // gives 15 * 1000 / 10 = 1500, while "1.5ms" leaves a remainder of 5 and is refused.
  if (scaled * perUnit % scale != 0) {
    throw InvalidValue(named + " is not a whole number of milliseconds");
  }
  const long long milliseconds = scaled * perUnit / scale;
  if (milliseconds < rule.least.count() || milliseconds > most) throw InvalidValue(outOfRange);
  return std::chrono::milliseconds(milliseconds);
}

}  // namespace mirdane::common
