/*
 * Searches the node listing for the single openable node that names a board.
 */
#include "board_node_path.h"

namespace mirdane::cli {

std::string boardNodePath(const std::vector<linux_nodes::BoardNode>& nodes,
                          const common::BoardAddress& board) {
  const linux_nodes::BoardNode* openable = nullptr;
  for (const linux_nodes::BoardNode& node : nodes) {
    if (node.openError != 0 || !linux_nodes::namesBoard(node, board.series, board.boardNumber)) {
      continue;
    }
    // A second match settles that the answer is ambiguous, so the remaining nodes need no look.
    if (openable != nullptr) return "";
    openable = &node;
  }
  return openable != nullptr ? openable->devicePath : "";
}

}  // namespace mirdane::cli
