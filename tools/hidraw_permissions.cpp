/*
 * Finds the hidraw nodes of relay boards that the user may not open, and words the advice about
 * them. It reads sysfs directly: the class directory gives the node names, each node's uevent
 * files give the vendor and the device name, and a callable decides whether the node may be
 * opened. Because the two root directories and that callable are parameters, the search can run on
 * any directory tree laid out the same way.
 */
#include "hidraw_permissions.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace mirdane::cli {
namespace {

// The vendor identifier in every board's hardware identifier (VID_6B4D).
constexpr unsigned long kBoardVendor = 0x6B4D;

// The value of `key`=... in a uevent file, or "".
std::string ueventValue(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // Matches only at the start of a line and with the "=" included, so a longer key sharing the
    // prefix is not taken. A file that cannot be opened yields no lines and so "".
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

// HID_ID is bus:vendor:product in hex, e.g. 0003:00006B4D:00001A21.
bool isBoardVendor(const std::string& hidId) {
  const std::size_t first = hidId.find(':');
  const std::size_t second = hidId.find(':', first + 1);
  if (first == std::string::npos || second == std::string::npos) return false;
  // For 0003:00006B4D:00001A21 the colons are at 4 and 13, so this takes the 8 characters from 5,
  // "00006B4D". Comparing as a number makes leading zeros and letter case irrelevant.
  const std::string vendor = hidId.substr(first + 1, second - first - 1);
  char* end = nullptr;
  const unsigned long value = std::strtoul(vendor.c_str(), &end, 16);
  return !vendor.empty() && *end == '\0' && value == kBoardVendor;
}

// hidrawN names in `directory`, sorted by N.
std::vector<std::string> hidrawNames(const std::string& directory) {
  std::vector<std::pair<unsigned long, std::string>> found;
  if (DIR* dir = opendir(directory.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      // A bare "hidraw" has to be excluded here: with no digits to parse, strtoul would stop at
      // the terminating null and it would pass as number 0.
      if (name.rfind("hidraw", 0) != 0 || name.size() == 6) continue;
      char* end = nullptr;
      const unsigned long number = std::strtoul(name.c_str() + 6, &end, 10);
      if (*end == '\0') found.emplace_back(number, name);
    }
    closedir(dir);
  }
  // Pairs compare by number first, so hidraw2 comes before hidraw10, which sorting the names as
  // text would reverse.
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (const auto& entry : found) names.push_back(entry.second);
  return names;
}

}  // namespace

bool mayOpenForReadAndWrite(const std::string& node) {
  const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  return errno != EACCES && errno != EPERM;
}

std::vector<std::string> refusedBoardNodes(const std::string& sysfsRoot, const std::string& devRoot,
                                           const std::function<bool(const std::string&)>& mayOpen) {
  const std::string classDirectory = sysfsRoot + "/class/hidraw";
  std::vector<std::string> refused;
  for (const std::string& name : hidrawNames(classDirectory)) {
    const std::string nodeDirectory = classDirectory + "/" + name;
    if (!isBoardVendor(ueventValue(nodeDirectory + "/device/uevent", "HID_ID"))) continue;
    std::string devName = ueventValue(nodeDirectory + "/uevent", "DEVNAME");
    // Without a DEVNAME the node is assumed to carry its sysfs name.
    if (devName.empty()) devName = name;
    const std::string node = devRoot + "/" + devName;
    if (!mayOpen(node)) refused.push_back(node);
  }
  return refused;
}

std::string permissionAdvice(const std::vector<std::string>& nodes) {
  if (nodes.empty()) return "";
  std::string names;
  for (const std::string& node : nodes) names += (names.empty() ? "" : ", ") + node;
  return "mirdane: " + names + (nodes.size() == 1 ? " is a relay board" : " are relay boards") +
         " that this user may not open.\n"
         "The udev rule packaging/linux/70-mirdane.rules (in the mirdane sources) gives the\n"
         "logged-in user access; install it and apply it to the boards plugged in:\n"
         "  sudo cp packaging/linux/70-mirdane.rules /etc/udev/rules.d/ && "
         "sudo udevadm control --reload && sudo udevadm trigger\n";
}

}  // namespace mirdane::cli
