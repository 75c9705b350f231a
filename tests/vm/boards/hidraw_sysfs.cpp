/*
 * Finds hidraw nodes by listing /sys/class/hidraw and reading attribute files below it. Nothing is
 * cached, so callers can poll while devices come and go. A directory or file that cannot be opened
 * gives an empty result, not an error.
 */
#include "boards/hidraw_sysfs.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>

namespace vm {

namespace {

const std::string kClass = "/sys/class/hidraw/";
const std::string kPrefix = "hidraw";

}  // namespace

std::vector<int> hidrawNumbersAsListed() {
  std::vector<int> numbers;
  DIR* dir = opendir(kClass.c_str());
  if (dir == nullptr) return numbers;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind(kPrefix, 0) == 0) numbers.push_back(std::atoi(name.c_str() + kPrefix.size()));
  }
  closedir(dir);
  return numbers;
}

std::string hidrawNodeWithUniq(const std::string& uniq) {
  for (const int number : hidrawNumbersAsListed()) {
    const std::string name = kPrefix + std::to_string(number);
    // A node that vanishes after the listing yields nullopt, which equals no string, so the search
    // moves on.
    if (ueventValue(kClass + name + "/device/uevent", "HID_UNIQ") == uniq) return "/dev/" + name;
  }
  return "";
}

std::optional<std::string> ueventValue(const std::string& ueventPath, const std::string& key) {
  std::ifstream file(ueventPath);
  std::string line;
  while (std::getline(file, line)) {
    // The "=" is part of the match, so a longer key that starts with the same text is not taken.
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return std::nullopt;
}

std::optional<std::string> readAttribute(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  if (!file || !std::getline(file, line)) return std::nullopt;
  return line;
}

int hidrawNumber(const std::string& node) {
  const std::string prefix = "/dev/" + kPrefix;
  // Anything else gives -1, including the empty string waitForNode() returns on a timeout.
  if (node.rfind(prefix, 0) != 0) return -1;
  return std::atoi(node.c_str() + prefix.size());
}

}  // namespace vm
