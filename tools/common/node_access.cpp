/*
 * Walks the platform's interface listing and reports the nodes whose identifier matches an entry
 * of the board table, with the result of trying to open each one. The identifier decides first,
 * then the node is opened and closed again. namesBoard later matches a stored identifier against a
 * single table entry, using the same search.
 */
#include "common/node_access.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "board/board_tables.h"
#include "board/path_text.h"
#include "discovery/interface_reader.h"
#include "platform/linux/hidraw_node.h"
#include "platform/platform.h"

namespace mirdane::linux_nodes {

namespace {

// The listing's texts are ASCII.
std::string narrow(const PathText& text) {
  std::string out;
  // The bound on i covers a text that fills the whole buffer without a terminating null.
  for (std::size_t i = 0; i < kTextUnits && text[i] != u'\0'; ++i) {
    out.push_back(static_cast<char>(text[i]));
  }
  return out;
}

// Ends the listing also when a push_back throws.
struct ListingScope {
  platform::BegunListing begun = platform::beginListing();
  ~ListingScope() { platform::endListing(begun.listing); }
};

// Case is ignored as the library's own match ignores it.
bool sameLetter(char a, char b) {
  return lowerAscii(static_cast<unsigned char>(a)) == lowerAscii(static_cast<unsigned char>(b));
}

bool holdsFragment(const std::string& hardwareId, const char* fragment) {
  return std::search(hardwareId.begin(), hardwareId.end(), fragment,
                     fragment + std::strlen(fragment), sameLetter) != hardwareId.end();
}

bool namesAnyBoard(const std::string& hardwareId) {
  for (const auto& series : kBoardIdTable) {
    for (const char* fragment : series) {
      if (holdsFragment(hardwareId, fragment)) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<BoardNode> listBoardNodes() {
  std::vector<BoardNode> nodes;
  const ListingScope scope;
  const platform::BegunListing& begun = scope.begun;
  // noMemory is tested before the listing is read, and the first index without a present interface
  // ends the walk.
  for (std::uint32_t index = 0;
       !begun.noMemory && platform::interfaceAt(begun.listing, index) == platform::Item::present;
       ++index) {
    PathText id{};
    PathText path{};
    // An interface whose texts cannot be read is passed over; the ones after it are still listed.
    if (platform::readHardwareId(begun.listing, index, id, kTextUnits) !=
            platform::TextRead::ready ||
        platform::readDevicePath(begun.listing, index, path, kTextUnits) !=
            platform::TextRead::ready) {
      continue;
    }
    const std::string hardwareId = narrow(id);
    const std::string instance = narrow(path);
    char node[platform::hidraw::kNodePathBytes];
    // The identifier is checked before the open below, so hidraw devices that are not boards are
    // never opened.
    if (!namesAnyBoard(hardwareId) || !platform::hidraw::nodePath(instance.c_str(), node)) {
      continue;
    }
    const platform::hidraw::OpenedNode opened = platform::hidraw::openNode(instance.c_str());
    if (opened.fd >= 0) close(opened.fd);
    nodes.push_back({node, hardwareId, opened.error});
  }
  return nodes;
}

bool namesBoard(const BoardNode& node, std::int32_t series, std::int32_t boardNumber) {
  // Board numbers start at 1 and table columns at 0, so board 3 is column 2.
  return holdsFragment(node.hardwareId, kBoardIdTable[series][boardNumber - 1]);
}

}  // namespace mirdane::linux_nodes
