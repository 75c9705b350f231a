/*
 * Searches an identifier for a board's table fragment by trying each start position in turn,
 * folding ASCII case on both sides; the any-board query repeats that search across the table until
 * the first hit.
 */
#include "discovery/identifier_match.h"

#include "board/board_tables.h"
#include "discovery/interface_reader.h"

namespace mirdane {

namespace {

// Whether `fragment` occurs in `text` at `start`.
bool holdsAt(const char16_t* text, std::size_t units, std::size_t start, const char* fragment) {
  for (std::size_t k = 0; fragment[k] != '\0'; ++k) {
    // The bound is tested before the unit is read, so text without a NUL is not read past `units`;
    // text ending inside the fragment is a mismatch.
    if (start + k >= units || text[start + k] == u'\0' ||
        lowerAscii(text[start + k]) != lowerAscii(static_cast<char16_t>(fragment[k]))) {
      return false;
    }
  }
  return true;
}

bool holds(const char16_t* text, std::size_t units, const char* fragment) {
  for (std::size_t start = 0; start < units && text[start] != u'\0'; ++start) {
    if (holdsAt(text, units, start, fragment)) return true;
  }
  return false;
}

}  // namespace

bool namesBoardAt(const char16_t* hardwareId, std::size_t units, std::int32_t series,
                  std::int32_t boardNumber) {
  return holds(hardwareId, units, kBoardIdTable[series][boardNumber - 1]);
}

bool namesAnyBoard(const char16_t* hardwareId, std::size_t units) {
  for (std::int32_t series = 0; series < kSeriesCount; ++series) {
    // Counts from 1 because namesBoardAt subtracts 1: board 5 reads column 4.
    for (std::int32_t board = 1; board <= kBoardsPerSeries; ++board) {
      if (namesBoardAt(hardwareId, units, series, board)) return true;
    }
  }
  return false;
}

}  // namespace mirdane
