/*
 * Turns a sysfs directory into an open descriptor on its /dev node and checks that the two belong
 * together. openNode gets the name through nodePath, opens it, then compares the descriptor's
 * device number with the one sysfsNumber reads from the directory. nodeNumber decides which names
 * may become a /dev path, so text from a uevent cannot lead anywhere else. Nothing is kept between
 * calls.
 */
#include "platform/linux/hidraw_node.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "platform/linux/sysfs_files.h"

namespace mirdane::platform::hidraw {

namespace {

// Up to nine decimal digits and nothing else.
bool parseDecimal(std::string_view text, unsigned& value) {
  // Nine digits give at most 999999999, which fits a 32-bit unsigned, so the loop below cannot
  // overflow.
  if (text.empty() || text.size() > 9) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

// The instance's device number from its `dev` file ("243:3"); false when it is gone.
bool sysfsNumber(const char* sysfsPath, dev_t& number) {
  char path[PATH_MAX];
  char buffer[sysfs::kFileBytes];
  const int length = std::snprintf(path, sizeof path, "%s/dev", sysfsPath);
  if (length < 0 || length >= static_cast<int>(sizeof path)) return false;
  // The trailing newline has to go first, because parseDecimal refuses anything but digits.
  std::string_view text = sysfs::readFile(path, buffer);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const std::size_t colon = text.find(':');
  unsigned majorNumber = 0;
  unsigned minorNumber = 0;
  if (colon == std::string_view::npos || !parseDecimal(text.substr(0, colon), majorNumber) ||
      !parseDecimal(text.substr(colon + 1), minorNumber)) {
    return false;
  }
  number = makedev(majorNumber, minorNumber);
  return true;
}

}  // namespace

bool nodeNumber(std::string_view name, unsigned& number) noexcept {
  constexpr std::string_view prefix = "hidraw";
  return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         parseDecimal(name.substr(prefix.size()), number);
}

bool nodePath(const char* sysfsPath, char (&path)[kNodePathBytes]) noexcept {
  char uevent[PATH_MAX];
  char buffer[sysfs::kFileBytes];
  const int length = std::snprintf(uevent, sizeof uevent, "%s/uevent", sysfsPath);
  if (length < 0 || length >= static_cast<int>(sizeof uevent)) return false;
  // An unreadable uevent or a missing key gives an empty name, which nodeNumber refuses, so
  // neither needs its own check.
  const std::string_view name = sysfs::ueventValue(sysfs::readFile(uevent, buffer), "DEVNAME");
  unsigned number = 0;
  if (!nodeNumber(name, number)) return false;
  // Cannot be cut short: 5 characters of "/dev/", 6 of "hidraw", at most 9 digits and the NUL make
  // 21 of the 24 bytes.
  std::snprintf(path, sizeof path, "/dev/%.*s", static_cast<int>(name.size()), name.data());
  return true;
}

OpenedNode openNode(const char* sysfsPath) noexcept {
  char path[kNodePathBytes];
  if (!nodePath(sysfsPath, path)) return {-1, ENOENT, 0};
  const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {-1, errno, 0};
  struct stat status {};
  dev_t number = 0;
  // fstat examines what was opened, not the name, which may pass to another device meanwhile. If
  // sysfs says 243:3 and the descriptor is on 243:4, it is closed and refused.
  if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode) || !sysfsNumber(sysfsPath, number) ||
      status.st_rdev != number) {
    close(fd);
    return {-1, ENXIO, 0};
  }
  return {fd, 0, number};
}

}  // namespace mirdane::platform::hidraw
