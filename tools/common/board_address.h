// Board addresses as both programs take and show them ("0:1"), and the facts a program needs
// about a board before it talks to one. The counts come from the library's own tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirdane::common {

// A board as the five functions address it: series 0 (five outputs) or 1 (nine), board 1 to 5.
struct BoardAddress {
  std::int32_t series = 0;
  std::int32_t boardNumber = 1;

  friend bool operator==(const BoardAddress& a, const BoardAddress& b) {
    return a.series == b.series && a.boardNumber == b.boardNumber;
  }
};

// A value a person or a client gave that cannot be used; what() names it and the range allowed.
class InvalidValue : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The ten addresses, 0:1 to 0:5 then 1:1 to 1:5.
std::vector<BoardAddress> allBoardAddresses();

// The address's place in allBoardAddresses(), for tables of one entry per board.
std::size_t boardIndex(const BoardAddress& board);

// 5 for series 0, 9 for series 1; `series` must be in range.
int outputsOf(std::int32_t series);

// "five-output" or "nine-output".
const char* seriesName(std::int32_t series);

// A decimal integer, or nothing when `text` is not one. Numbers too large for long long come back
// clamped: they are out of every range anyway, and messages quote the text as typed.
std::optional<long long> decimalInteger(const std::string& text);

// "S:B", e.g. "0:1"; the MQTT bridge's topics write '_' for ':' ("0_1"). Throws InvalidValue,
// its message naming the address as given and the range.
BoardAddress parseBoardAddress(const std::string& text, char separator = ':');

// "0:1", or "0_1" with '_'.
std::string addressText(const BoardAddress& board, char separator = ':');

}  // namespace mirdane::common
