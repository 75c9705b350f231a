/*
 * Picks out the listed board nodes whose open failed for lack of permission and words the advice
 * for them. The paths from refusedBoardNodes, in listing order, are meant as the input of
 * permissionAdvice, whose empty result means there is nothing to tell.
 */
#include "common/board_node_advice.h"

#include <cerrno>

namespace mirdane::common {

std::vector<std::string> refusedBoardNodes(const std::vector<linux_nodes::BoardNode>& nodes) {
  std::vector<std::string> refused;
  for (const linux_nodes::BoardNode& node : nodes) {
    if (node.openError == EACCES || node.openError == EPERM) refused.push_back(node.devicePath);
  }
  return refused;
}

std::string permissionAdvice(const std::vector<std::string>& nodes, const std::string& user) {
  if (nodes.empty()) return "";
  std::string names;
  // The separator is chosen while names still lacks this node, so the first path gets no comma
  // before it.
  for (const std::string& node : nodes) names += (names.empty() ? "" : ", ") + node;
  return names + (nodes.size() == 1 ? " is a relay board" : " are relay boards") + " that " + user +
         " may not open.\n"
         "The udev rule packaging/linux/70-mirdane.rules (in the mirdane sources; the .deb\n"
         "installs it) gives the logged-in user and the group mirdane access; install it and\n"
         "apply it to the boards plugged in:\n"
         "  sudo cp packaging/linux/70-mirdane.rules /etc/udev/rules.d/ && "
         "sudo udevadm control --reload && sudo udevadm trigger\n"
         "A user not logged in at the seat (a service's) needs the group: "
         "sudo usermod -aG mirdane USER\n";
}

}  // namespace mirdane::common
