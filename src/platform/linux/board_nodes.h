// For the command-line program on Linux (through the programs' support interface): the board nodes
// sysfs lists and whether this user may open each one. A board that is listed but cannot be opened
// is the commonest trouble on Linux; the library's five functions cannot tell it from no board, so
// the program asks here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mirdane::linux_nodes {

struct BoardNode {
  std::string devicePath;  // /dev/hidrawN
  std::string hardwareId;  // HID\VID_6B4D&PID_1A21&REV_0100
  int openError;           // errno of the library's open, 0 when it opened
};

// Every hidraw node in sysfs whose identifier names a board (any series and number), in the
// listing's order, opened as the library opens it. Empty when there is none or memory ran out.
std::vector<BoardNode> listBoardNodes();

// Whether the node's identifier names the board at `series` and `boardNumber` (checked by the
// caller), as the library matches a board to an interface.
bool namesBoard(const BoardNode& node, std::int32_t series, std::int32_t boardNumber);

}  // namespace mirdane::linux_nodes
