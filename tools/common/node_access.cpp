#include "common/node_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "board/board_tables.h"
#include "board/path_text.h"
#include "discovery/interface_reader.h"
#include "platform/platform.h"

namespace mirdane::linux_nodes {

namespace {

constexpr std::string_view kBoardVendorPrefix = "HID\\VID_6B4D&";

// The listing's texts are ASCII.
std::string narrow(const PathText& text) {
  std::string out;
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

}  // namespace

std::vector<BoardNode> listBoardNodes() {
  std::vector<BoardNode> nodes;
  const ListingScope scope;
  const platform::BegunListing& begun = scope.begun;
  for (std::uint32_t index = 0;
       !begun.noMemory && platform::interfaceAt(begun.listing, index) == platform::Item::present;
       ++index) {
    PathText id{};
    PathText path{};
    if (platform::readHardwareId(begun.listing, index, id, kTextUnits) !=
            platform::TextRead::ready ||
        platform::readDevicePath(begun.listing, index, path, kTextUnits) !=
            platform::TextRead::ready) {
      continue;
    }
    BoardNode node{narrow(path), narrow(id), 0};
    if (node.hardwareId.compare(0, kBoardVendorPrefix.size(), kBoardVendorPrefix) != 0) continue;
    const int fd = open(node.devicePath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      node.openError = errno;
    } else {
      close(fd);
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

bool namesBoard(const BoardNode& node, std::int32_t series, std::int32_t boardNumber) {
  const char* fragment = kBoardIdTable[series][boardNumber - 1];
  return std::search(node.hardwareId.begin(), node.hardwareId.end(), fragment,
                     fragment + std::strlen(fragment), sameLetter) != node.hardwareId.end();
}

}  // namespace mirdane::linux_nodes
