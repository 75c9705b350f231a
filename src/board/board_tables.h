// What the library knows about boards before it talks to one: how a board is addressed, which
// hardware-identifier fragment names it, and how many outputs a board of each series has.
#pragma once

#include <cstdint>

namespace mirdane {

constexpr int kSeriesCount = 2;      // 0 = five-output, 1 = nine-output
constexpr int kBoardsPerSeries = 5;  // board numbers 1 to 5
constexpr int kFragmentBytes = 20;   // each fragment is 17 characters, NUL-padded to 20

// The fragment that must occur in a board's first hardware identifier, indexed
// [series][boardNumber - 1]. Hexadecimal digits are upper case; matching ignores ASCII case.
extern const char kBoardIdTable[kSeriesCount][kBoardsPerSeries][kFragmentBytes];

// Outputs on a board of each series, indexed by series: also the count a board reports in its
// reply to the read-state command and the number of values a write-all carries.
extern const std::uint8_t kOutputCountTable[kSeriesCount];

// True when `series` is 0 or 1 and `boardNumber` is 1 to 5. Every exported function checks this
// before it touches any table.
constexpr bool isBoardAddress(std::int32_t series, std::int32_t boardNumber) {
  return series >= 0 && series < kSeriesCount && boardNumber >= 1 &&
         boardNumber <= kBoardsPerSeries;
}

// Callers check isBoardAddress first.
inline std::uint8_t outputCount(std::int32_t series) { return kOutputCountTable[series]; }

}  // namespace mirdane
