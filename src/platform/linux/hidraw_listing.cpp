// The listing: the hidraw nodes in /sys/class/hidraw, in numeric order of their numbers
// (hidraw2 before hidraw10), taken when the listing begins. Each node's texts are read from sysfs
// when the core asks for them; a node gone since then is unreadable and skipped. A node's path is
// its directory below /sys/devices, which names the device instance (hidraw_node.h).
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "platform/linux/hidraw_node.h"
#include "platform/linux/sysfs_files.h"
#include "platform/platform.h"

namespace mirdane::platform {

namespace {

constexpr const char* kHidrawClass = "/sys/class/hidraw";
constexpr std::string_view kDevicesRoot = "/sys/devices/";
constexpr unsigned long kUsbBus = 0x0003;

struct NodeListing {
  std::vector<unsigned> nodes;  // hidraw numbers, ascending
};

NodeListing* asListing(Listing listing) { return static_cast<NodeListing*>(listing); }

// The node behind `index` of the listing, or false when there is none.
bool nodeAt(Listing listing, std::uint32_t index, unsigned& node) {
  const NodeListing* const nodes = asListing(listing);
  if (nodes == nullptr || index >= nodes->nodes.size()) return false;
  node = nodes->nodes[index];
  return true;
}

// ASCII `value` as NUL-terminated UTF-16; unreadable when it does not fit or is not ASCII.
TextRead copyAscii(std::string_view value, char16_t* text, std::size_t units) {
  if (value.empty() || value.size() + 1 > units) return TextRead::unreadable;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte == 0 || byte >= 0x80) return TextRead::unreadable;
    text[i] = static_cast<char16_t>(byte);
  }
  text[value.size()] = u'\0';
  return TextRead::ready;
}

// bcdDevice of the nearest USB device above the HID device at `hidDevice` (a resolved sysfs
// path), or 0 when there is none below /sys/devices.
unsigned long usbRevisionAbove(const char* hidDevice) {
  char dir[PATH_MAX];
  std::snprintf(dir, sizeof dir, "%s", hidDevice);
  for (;;) {
    char* const slash = std::strrchr(dir, '/');
    if (slash == nullptr) return 0;
    *slash = '\0';
    if (std::string_view(dir).size() < kDevicesRoot.size()) return 0;
    char path[PATH_MAX];
    char buffer[sysfs::kFileBytes];
    if (std::snprintf(path, sizeof path, "%s/bcdDevice", dir) >= static_cast<int>(sizeof path)) {
      return 0;
    }
    const std::string_view text = sysfs::readFile(path, buffer);
    unsigned long revision = 0;
    if (!text.empty()) return sysfs::parseHex(text, 4, revision) ? revision : 0;
  }
}

}  // namespace

BegunListing beginListing() noexcept {
  auto* const listing = new (std::nothrow) NodeListing;
  if (listing == nullptr) return {nullptr, true};
  DIR* const dir = opendir(kHidrawClass);
  if (dir == nullptr) return {listing, false};
  bool noMemory = false;
  // scandir() and glob() would be shorter, but they bypass the path redirection the tests
  // rely on; readdir's order is the file system's, so the numbers are sorted here.
  while (const dirent* const entry = readdir(dir)) {
    unsigned number = 0;
    if (!hidraw::nodeNumber(entry->d_name, number)) continue;
    try {
      listing->nodes.push_back(number);
    } catch (const std::bad_alloc&) {
      noMemory = true;
      break;
    }
  }
  closedir(dir);
  std::sort(listing->nodes.begin(), listing->nodes.end());
  return {listing, noMemory};
}

void endListing(Listing listing) noexcept { delete asListing(listing); }

Item interfaceAt(Listing listing, std::uint32_t index) noexcept {
  unsigned node = 0;
  return nodeAt(listing, index, node) ? Item::present : Item::over;
}

TextRead readHardwareId(Listing listing, std::uint32_t index, char16_t* text,
                        std::size_t units) noexcept {
  unsigned node = 0;
  if (!nodeAt(listing, index, node)) return TextRead::unreadable;

  char path[PATH_MAX];
  char buffer[sysfs::kFileBytes];
  std::snprintf(path, sizeof path, "%s/hidraw%u/device/uevent", kHidrawClass, node);
  // HID_ID=bus:vendor:product, each in hex (0003:00006B4D:00001A21).
  const std::string_view hidId = sysfs::ueventValue(sysfs::readFile(path, buffer), "HID_ID");
  const std::size_t first = hidId.find(':');
  const std::size_t second = hidId.find(':', first == std::string_view::npos ? 0 : first + 1);
  unsigned long bus = 0;
  unsigned long vendor = 0;
  unsigned long product = 0;
  if (second == std::string_view::npos || !sysfs::parseHex(hidId.substr(0, first), 8, bus) ||
      !sysfs::parseHex(hidId.substr(first + 1, second - first - 1), 8, vendor) ||
      !sysfs::parseHex(hidId.substr(second + 1), 8, product) || vendor > 0xFFFF ||
      product > 0xFFFF) {
    return TextRead::unreadable;
  }

  // Only a device on the USB bus has its revision on a USB device above it; a Bluetooth device
  // may sit below a USB adapter whose revision is not its own.
  unsigned long revision = 0;
  std::snprintf(path, sizeof path, "%s/hidraw%u/device", kHidrawClass, node);
  char hidDevice[PATH_MAX];
  if (bus == kUsbBus && realpath(path, hidDevice) != nullptr) {
    revision = usbRevisionAbove(hidDevice);
  }

  char id[64];
  std::snprintf(id, sizeof id, "HID\\VID_%04lX&PID_%04lX&REV_%04lX", vendor, product, revision);
  return copyAscii(id, text, units);
}

TextRead readDevicePath(Listing listing, std::uint32_t index, char16_t* text,
                        std::size_t units) noexcept {
  unsigned node = 0;
  if (!nodeAt(listing, index, node)) return TextRead::unreadable;
  char path[PATH_MAX];
  std::snprintf(path, sizeof path, "%s/hidraw%u", kHidrawClass, node);
  char instance[PATH_MAX];
  if (realpath(path, instance) == nullptr ||
      std::string_view(instance).compare(0, kDevicesRoot.size(), kDevicesRoot) != 0) {
    return TextRead::unreadable;
  }
  return copyAscii(instance, text, units);
}

}  // namespace mirdane::platform
