// Linux: what to tell a user whose board is listed but may not be opened, the commonest trouble
// with USB relay boards on Linux. The nodes come from the Linux platform's own listing
// (platform/linux/board_nodes.h, through the programs' support interface); the udev rule
// packaging/linux/70-mirdane.rules is the cure.
#pragma once

#include <string>
#include <vector>

#include "platform/linux/board_nodes.h"

namespace mirdane::cli {

// The device paths of the nodes whose open was refused for permission (EACCES, EPERM); a node
// that is busy or gone is not a permission problem.
std::vector<std::string> refusedBoardNodes(const std::vector<linux_nodes::BoardNode>& nodes);

// Which nodes this user may not open, the rule file and how to install it; "" for no nodes.
std::string permissionAdvice(const std::vector<std::string>& nodes);

}  // namespace mirdane::cli
