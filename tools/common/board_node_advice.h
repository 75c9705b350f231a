// Linux: what to tell a user whose board is listed but may not be opened, the commonest trouble
// with USB relay boards on Linux: `mirdane list` tells it, and mirdaned when it finds no board.
// The nodes come from the Linux platform's own listing (platform/linux/board_nodes.h, through the
// programs' support interface); the udev rule packaging/linux/70-mirdane.rules is the cure.
#pragma once

#include <string>
#include <vector>

#include "platform/linux/board_nodes.h"

namespace mirdane::common {

// The device paths of the nodes whose open was refused for permission (EACCES, EPERM); a node
// that is busy or gone is not a permission problem.
std::vector<std::string> refusedBoardNodes(const std::vector<linux_nodes::BoardNode>& nodes);

// Which nodes `user` ("this user", "mirdaned's user mirdane") may not open, the rule file, how to
// install it and the group it gives access to; "" for no nodes.
std::string permissionAdvice(const std::vector<std::string>& nodes,
                             const std::string& user = "this user");

}  // namespace mirdane::common
