/*
 * Walks the comma-separated value entry by entry and returns a message for the first entry that
 * does not parse or is not in the form addressText gives.
 */
#include "simulated_boards_check.h"

#include "common/board_address.h"

namespace mirdane::cli {

std::string simulatedBoardsProblem(const std::string& value) {
  if (value.empty() || value == "none") return "";
  for (std::size_t start = 0;;) {
    const std::size_t comma = value.find(',', start);
    // For "0:1,1:3" the comma is at 3, then start is 4. Without a further comma the length is huge
    // and substr stops at the end; a trailing comma yields an empty entry for the parser.
    const std::string entry = value.substr(start, comma - start);
    std::string problem;
    try {
      // The library takes each address only as the program shows it: "0:1", not "00:1".
      const common::BoardAddress board = common::parseBoardAddress(entry);
      if (common::addressText(board) != entry) {
        problem = "'" + entry + "' must be written " + common::addressText(board);
      }
    } catch (const common::InvalidValue& e) {
      problem = e.what();
    }
    if (!problem.empty()) {
      return "MIRDANE_SIM_BOARDS='" + value +
             "' cannot be read, so no simulated board is present: " + problem +
             "; name the boards comma-separated without spaces, e.g. 0:1,1:3";
    }
    if (comma == std::string::npos) return "";
    start = comma + 1;
  }
}

}  // namespace mirdane::cli
