// Reads one listed interface's first hardware identifier and device path into the scan's buffers,
// as the match and the slot table need them.
#pragma once

#include <cstdint>

#include "board/path_text.h"
#include "platform/platform.h"

namespace mirdane {

// The first hardware identifier, lower-cased (ASCII only).
platform::TextRead readLoweredHardwareId(platform::Listing listing, std::uint32_t index,
                                         PathText& text);

// The device path, exactly as the platform gives it; an empty one is unreadable.
platform::TextRead readDevicePath(platform::Listing listing, std::uint32_t index, PathText& text);

// Maps 'A'-'Z' to 'a'-'z' and leaves every other unit alone.
constexpr char16_t lowerAscii(char16_t unit) {
  return (unit >= u'A' && unit <= u'Z') ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
}

}  // namespace mirdane
