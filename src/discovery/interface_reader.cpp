#include "discovery/interface_reader.h"

#include <cstring>

#include "discovery/heap_block.h"

namespace mirdane {

namespace {

// Copies the NUL-terminated UTF-16 string at `offset` in a block of `bytes` bytes into `text`,
// never reading past the block. False when it has no terminator inside the block or does not fit
// in 255 units.
bool copyBoundedText(const void* block, std::size_t bytes, std::size_t offset, bool lowered,
                     PathText& text) {
  const auto* base = static_cast<const unsigned char*>(block);
  for (std::size_t unitIndex = 0; unitIndex < kTextUnits; ++unitIndex) {
    const std::size_t at = offset + unitIndex * sizeof(char16_t);
    if (at + sizeof(char16_t) > bytes) return false;
    char16_t unit;
    std::memcpy(&unit, base + at, sizeof unit);
    text[unitIndex] = lowered ? lowerAscii(unit) : unit;
    if (unit == u'\0') return true;
  }
  return false;
}

}  // namespace

ReadOutcome readLoweredHardwareId(platform::DeviceSet set, std::uint32_t index, PathText& text) {
  platform::PlatformRecord device{};
  std::size_t bytes = 0;
  if (!platform::selectDeviceElement(set, index, device)) return ReadOutcome::unreadable;
  if (!platform::hardwareIdBytes(set, device, bytes) || bytes == 0) return ReadOutcome::unreadable;
  HeapBlock block(bytes);
  if (block.get() == nullptr) return ReadOutcome::noMemory;
  if (!platform::fetchHardwareId(set, device, block.get(), bytes)) return ReadOutcome::unreadable;
  return copyBoundedText(block.get(), bytes, 0, true, text) ? ReadOutcome::ready
                                                            : ReadOutcome::unreadable;
}

ReadOutcome readDevicePath(platform::DeviceSet set, const platform::PlatformRecord& interfaceRecord,
                           PathText& text) {
  std::size_t bytes = 0;
  std::size_t pathOffset = 0;
  if (!platform::devicePathBytes(set, interfaceRecord, bytes) || bytes == 0) {
    return ReadOutcome::unreadable;
  }
  HeapBlock block(bytes);
  if (block.get() == nullptr) return ReadOutcome::noMemory;
  if (!platform::fetchDevicePath(set, interfaceRecord, block.get(), bytes, pathOffset)) {
    return ReadOutcome::unreadable;
  }
  // An empty path could not be told from "no board recorded" in the slot table.
  return copyBoundedText(block.get(), bytes, pathOffset, false, text) && !isEmpty(text)
             ? ReadOutcome::ready
             : ReadOutcome::unreadable;
}

}  // namespace mirdane
