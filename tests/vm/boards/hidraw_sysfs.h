// What sysfs says about the hidraw nodes of the virtual machine.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vm {

// "/dev/hidrawN" of the hid device whose HID_UNIQ is `uniq`, or "".
std::string hidrawNodeWithUniq(const std::string& uniq);

// The N of every /sys/class/hidraw/hidrawN, in the order the directory lists them.
std::vector<int> hidrawNumbersAsListed();

// The value of `key` in a uevent file ("KEY=value" lines), if there is one.
std::optional<std::string> ueventValue(const std::string& ueventPath, const std::string& key);

// The first line of a sysfs attribute, or nullopt when it does not exist.
std::optional<std::string> readAttribute(const std::string& path);

// The number N of "/dev/hidrawN".
int hidrawNumber(const std::string& node);

}  // namespace vm
