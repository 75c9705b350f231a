// A hidraw node named by its directory in sysfs (/sys/devices/.../hidraw/hidrawN). That path
// names one device instance: the HID device above it gets a new name at every plug, while the
// number N goes to whichever device comes next. The node itself is /dev/ and the DEVNAME of the
// directory's uevent, which must be "hidraw" and digits.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace mirdane::platform::hidraw {

// "/dev/hidraw" and up to nine digits, with the NUL.
constexpr std::size_t kNodePathBytes = 24;

// "hidraw<digits>" (up to nine) -> the number; false for any other name.
bool nodeNumber(std::string_view name, unsigned& number) noexcept;

// The node's path in /dev; false when the uevent is unreadable or its DEVNAME is not a hidraw
// node's name.
bool nodePath(const char* sysfsPath, char (&path)[kNodePathBytes]) noexcept;

struct OpenedNode {
  int fd;        // -1 when it did not open
  int error;     // then an errno value; ENXIO: /dev holds something other than this instance
  dev_t number;  // the node's device number
};

// Opens the node for reading and writing (no controlling terminal, closed on exec) and keeps it
// only when it is a character device with the number sysfs gives the instance. The number is
// read after the open: an instance still in sysfs then was there throughout, so the number was
// its own when the node was opened.
OpenedNode openNode(const char* sysfsPath) noexcept;

}  // namespace mirdane::platform::hidraw
