// Linux: finding boards the library lists but the user may not open. The commonest trouble with
// USB relay boards on Linux is a hidraw node that only root may open; the udev rule
// packaging/linux/70-mirdane.rules gives the logged-in user access.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace mirdane::cli {

// True when the user may open `node` for reading and writing. Only a refusal for permission
// (EACCES, EPERM) counts as false; a node that is gone or busy is not a permission problem.
bool mayOpenForReadAndWrite(const std::string& node);

// The device nodes of boards (HID_ID vendor 6B4D in <sysfs>/class/hidraw/hidrawN/device/uevent)
// that `mayOpen` refuses, in numeric order of N. A node is <dev>/DEVNAME from hidrawN/uevent.
std::vector<std::string> refusedBoardNodes(
    const std::string& sysfsRoot, const std::string& devRoot,
    const std::function<bool(const std::string&)>& mayOpen = mayOpenForReadAndWrite);

// What to tell the user about those nodes: which they may not open, and how to install the rule.
// "" when there are none.
std::string permissionAdvice(const std::vector<std::string>& nodes);

}  // namespace mirdane::cli
