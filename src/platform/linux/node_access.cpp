/*
 * Collects the listed devices whose hardware identifier starts with one vendor's prefix, with
 * their texts narrowed from UTF-16. listBoardNodes works through a single listing by index, and
 * ListingScope ends that listing on every way out.
 */
#include "platform/linux/node_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "board/path_text.h"
#include "platform/platform.h"

namespace mirdane::linux_nodes {

namespace {

constexpr std::string_view kBoardVendorPrefix = "HID\\VID_6B4D&";

// The listing's texts are ASCII.
std::string narrow(const PathText& text) {
  std::string out;
  for (std::size_t i = 0; i < kTextUnits && text[i] != u'\0'; ++i) {
    // Lossless, since each unit is below 0x80.
    out.push_back(static_cast<char>(text[i]));
  }
  return out;
}

// Ends the listing also when a push_back throws.
struct ListingScope {
  platform::BegunListing begun = platform::beginListing();
  ~ListingScope() { platform::endListing(begun.listing); }
};

}  // namespace

std::vector<BoardNode> listBoardNodes() {
  std::vector<BoardNode> nodes;
  const ListingScope scope;
  const platform::BegunListing& begun = scope.begun;
  // A listing that ran out of memory is not walked at all, so the result is then empty rather than
  // partial.
  for (std::uint32_t index = 0;
       !begun.noMemory && platform::interfaceAt(begun.listing, index) == platform::Item::present;
       ++index) {
    PathText id{};
    PathText path{};
    if (platform::readHardwareId(begun.listing, index, id, kTextUnits) !=
            platform::TextRead::ready ||
        platform::readDevicePath(begun.listing, index, path, kTextUnits) !=
            platform::TextRead::ready) {
      // A device unplugged since the listing began loses only its own entry; later indexes stay
      // valid.
      continue;
    }
    BoardNode node{narrow(path), narrow(id), 0};
    // The platform writes the identifier's hex digits in upper case, so an exact comparison is
    // enough here.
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

}  // namespace mirdane::linux_nodes
