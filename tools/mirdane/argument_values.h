// Turning the words of a command line into board addresses, output numbers and states. Each
// throws UsageError naming the value and the range allowed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "actions.h"

namespace mirdane::cli {

// An output number from 1 to the board's output count.
std::int32_t parseOutput(const std::string& text, const BoardAddress& board);

// on, off, 1 or 0 (on/off in any letter case): 1 or 0.
std::uint8_t parseState(const std::string& text);
bool isState(const std::string& text);

// Exactly one state per output of the board.
std::vector<std::uint8_t> parseAllStates(const std::vector<std::string>& texts,
                                         const BoardAddress& board);

// How long a pulse lasts: a number and a unit (common/duration.h: "500ms", "2s", "1.5s", "1min",
// "1h"), a whole number of milliseconds from 1ms to 60min. A bare number is refused.
std::chrono::milliseconds parseDuration(const std::string& text);

// The duration in the largest unit that shows it whole: "500ms", "2s", "1500ms", "5min".
std::string durationText(std::chrono::milliseconds duration);

}  // namespace mirdane::cli
