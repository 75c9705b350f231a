// Linux: the device path `list` shows for a board that answered through the real library. The
// five functions do not say which node a board answered on, so the program looks in the Linux
// platform's own listing (platform/linux/board_nodes.h, through the programs' support interface)
// for the nodes that name the board.
#pragma once

#include <string>
#include <vector>

#include "common/board_address.h"
#include "platform/linux/board_nodes.h"

namespace mirdane::cli {

// The path of the one node naming `board` that this user may open: the library can have answered
// through no other. "" when there are several (two boards at one product identifier: which of
// them answered is not known, and a guess could name the wrong board) or none.
std::string boardNodePath(const std::vector<linux_nodes::BoardNode>& nodes,
                          const common::BoardAddress& board);

}  // namespace mirdane::cli
