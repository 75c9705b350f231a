#include "platform/linux/board_nodes.h"

#include <unistd.h>

#include <algorithm>

#include "board/path_text.h"
#include "discovery/identifier_match.h"
#include "discovery/listing_scope.h"
#include "platform/linux/hidraw_node.h"
#include "platform/platform.h"

namespace mirdane::linux_nodes {

namespace {

// The listing's texts are ASCII.
std::string narrow(const PathText& text) {
  std::string out;
  for (std::size_t i = 0; i < kTextUnits && text[i] != u'\0'; ++i) {
    out.push_back(static_cast<char>(text[i]));
  }
  return out;
}

}  // namespace

std::vector<BoardNode> listBoardNodes() {
  std::vector<BoardNode> nodes;
  // Ended also when a push_back throws.
  const ListingScope scope;
  for (std::uint32_t index = 0;
       !scope.noMemory() &&
       platform::interfaceAt(scope.listing(), index) == platform::Item::present;
       ++index) {
    PathText id{};
    PathText path{};
    if (platform::readHardwareId(scope.listing(), index, id, kTextUnits) !=
            platform::TextRead::ready ||
        platform::readDevicePath(scope.listing(), index, path, kTextUnits) !=
            platform::TextRead::ready) {
      continue;
    }
    if (!namesAnyBoard(id, kTextUnits)) continue;
    const std::string instance = narrow(path);
    char node[platform::hidraw::kNodePathBytes];
    if (!platform::hidraw::nodePath(instance.c_str(), node)) {
      continue;
    }
    const platform::hidraw::OpenedNode opened = platform::hidraw::openNode(instance.c_str());
    if (opened.fd >= 0) close(opened.fd);
    nodes.push_back({node, narrow(id), opened.error});
  }
  return nodes;
}

bool namesBoard(const BoardNode& node, std::int32_t series, std::int32_t boardNumber) {
  // The identifier came from a PathText, so it fits one.
  PathText id{};
  const std::size_t units = std::min(node.hardwareId.size(), kTextUnits - 1);
  for (std::size_t i = 0; i < units; ++i) id[i] = static_cast<unsigned char>(node.hardwareId[i]);
  return namesBoardAt(id, kTextUnits, series, boardNumber);
}

}  // namespace mirdane::linux_nodes
