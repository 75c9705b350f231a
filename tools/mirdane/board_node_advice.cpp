/*
 * Picks out the board nodes this user lacks permission to open and words the advice about them.
 * The list from refusedBoardNodes suits permissionAdvice as it is: an empty one gives empty text,
 * so the result can be printed without a check.
 */
#include "board_node_advice.h"

#include <cerrno>

namespace mirdane::cli {

std::vector<std::string> refusedBoardNodes(const std::vector<linux_nodes::BoardNode>& nodes) {
  std::vector<std::string> refused;
  for (const linux_nodes::BoardNode& node : nodes) {
    if (node.openError == EACCES || node.openError == EPERM) refused.push_back(node.devicePath);
  }
  return refused;
}

std::string permissionAdvice(const std::vector<std::string>& nodes) {
  if (nodes.empty()) return "";
  std::string names;
  for (const std::string& node : nodes) names += (names.empty() ? "" : ", ") + node;
  // Nodes A and B give "A, B are relay boards"; a single node gets the singular.
  return "mirdane: " + names + (nodes.size() == 1 ? " is a relay board" : " are relay boards") +
         " that this user may not open.\n"
         "The udev rule packaging/linux/70-mirdane.rules (in the mirdane sources) gives the\n"
         "logged-in user access; install it and apply it to the boards plugged in:\n"
         "  sudo cp packaging/linux/70-mirdane.rules /etc/udev/rules.d/ && "
         "sudo udevadm control --reload && sudo udevadm trigger\n";
}

}  // namespace mirdane::cli
