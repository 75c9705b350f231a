// Durations as people type them, one grammar for every program: a number, an optional fraction
// and a unit, ms, s, m or min, h (any case): 500ms, 2s, 1.5s, .25s, 10m, 1min, 1h. A bare number
// means what the caller says (seconds for mirdaned's options, milliseconds for a pulse over MQTT),
// or is refused (mirdane's pulse, where "500" is too easily read either way). Worked in whole
// numbers, so 0.1s is exactly 100ms; a value that is not a whole number of milliseconds is
// refused rather than rounded.
#pragma once

#include <chrono>
#include <string>

#include "common/board_address.h"  // InvalidValue

namespace mirdane::common {

enum class BareNumber { refused, milliseconds, seconds };

struct DurationRule {
  std::chrono::milliseconds least{1};
  std::chrono::milliseconds most{3'600'000};
  BareNumber bare = BareNumber::refused;
};

// Throws InvalidValue naming `what` (e.g. "--poll"; "" for none, where the value alone says what
// it is), the text and the range.
std::chrono::milliseconds parseDuration(const std::string& what, const std::string& text,
                                        const DurationRule& rule);

// The duration in the largest unit that shows it whole: "500ms", "2s", "1500ms", "5min"; hours
// only past one ("60min", "24h").
std::string durationText(std::chrono::milliseconds duration);

}  // namespace mirdane::common
