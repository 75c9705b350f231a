/*
 * Turns text such as "0:1" into a range-checked board address and back, and gives addresses an
 * order for tables. Parsing rests on decimalInteger, which keeps text that is no number apart from
 * a number too large to hold, so parseBoardAddress can report the first as malformed and the
 * second as out of range.
 */
#include "common/board_address.h"

#include <charconv>
#include <limits>
#include <optional>

#include "board/board_tables.h"

namespace mirdane::common {
std::optional<long long> decimalInteger(const std::string& text) {
  long long value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // Tested before the error code, so overflowing digits with other characters after them are still
  // refused. from_chars accepts a leading '-', but no '+' or leading space.
  if (text.empty() || stop != end) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    return text.front() == '-' ? std::numeric_limits<long long>::min()
                               : std::numeric_limits<long long>::max();
  }
  if (error != std::errc()) return std::nullopt;
  return value;
}

std::vector<BoardAddress> allBoardAddresses() {
  std::vector<BoardAddress> boards;
  for (std::int32_t series = 0; series < kSeriesCount; ++series) {
    for (std::int32_t boardNumber = 1; boardNumber <= kBoardsPerSeries; ++boardNumber) {
      boards.push_back(BoardAddress{series, boardNumber});
    }
  }
  return boards;
}

// Must follow the loop order of allBoardAddresses: with five boards per series, 1:2 gives 1 * 5 +
// 2 - 1 = 6.
std::size_t boardIndex(const BoardAddress& board) {
  return static_cast<std::size_t>(board.series * kBoardsPerSeries + board.boardNumber - 1);
}

int outputsOf(std::int32_t series) { return outputCount(series); }

const char* seriesName(std::int32_t series) { return series == 0 ? "five-output" : "nine-output"; }

BoardAddress parseBoardAddress(const std::string& text, char separator) {
  const std::size_t colon = text.find(separator);
  const std::optional<long long> series =
      colon == std::string::npos ? std::nullopt : decimalInteger(text.substr(0, colon));
  // Without the npos test, colon + 1 would wrap to 0 and "3" alone would pass as a board number. A
  // second separator, as in "0:1:2", leaves "1:2", which is no integer.
  const std::optional<long long> board =
      colon == std::string::npos ? std::nullopt : decimalInteger(text.substr(colon + 1));
  if (!series || !board) {
    throw InvalidValue("'" + text + "' is not a board address (SERIES" + separator +
                       "BOARD, e.g. 0" + separator + "1)");
  }
  if (*series < 0 || *series >= kSeriesCount) {
    throw InvalidValue("series " + text.substr(0, colon) +
                       " is out of range (0 = five-output, 1 = nine-output)");
  }
  if (*board < 1 || *board > kBoardsPerSeries) {
    throw InvalidValue("board number " + text.substr(colon + 1) + " is out of range (1-" +
                       std::to_string(kBoardsPerSeries) + ")");
  }
  return BoardAddress{static_cast<std::int32_t>(*series), static_cast<std::int32_t>(*board)};
}

std::string addressText(const BoardAddress& board, char separator) {
  return std::to_string(board.series) + separator + std::to_string(board.boardNumber);
}

}  // namespace mirdane::common
