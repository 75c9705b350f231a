// Reads one interface's first hardware identifier and device path out of the device set, through
// the platform's size-then-fetch queries and heap blocks.
#pragma once

#include <cstdint>

#include "board/path_text.h"
#include "platform/platform.h"

namespace mirdane {

enum class ReadOutcome {
  ready,       // the text is in the buffer
  unreadable,  // this interface cannot be read, or its text does not fit: skip it
  noMemory,    // a heap block could not be had: the scan ends at once
};

// The first string of the device's hardware-identifier multi-string, lower-cased (ASCII only).
ReadOutcome readLoweredHardwareId(platform::DeviceSet set, std::uint32_t index, PathText& text);

// The interface's device path, exactly as the platform gives it; an empty one is unreadable.
ReadOutcome readDevicePath(platform::DeviceSet set, const platform::PlatformRecord& interfaceRecord,
                           PathText& text);

// Maps 'A'-'Z' to 'a'-'z' and leaves every other unit alone.
constexpr char16_t lowerAscii(char16_t unit) {
  return (unit >= u'A' && unit <= u'Z') ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
}

}  // namespace mirdane
