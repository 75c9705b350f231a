#include "discovery/interface_reader.h"

namespace mirdane {

platform::TextRead readLoweredHardwareId(platform::Listing listing, std::uint32_t index,
                                         PathText& text) {
  const platform::TextRead read = platform::readHardwareId(listing, index, text, kTextUnits);
  if (read != platform::TextRead::ready) return read;
  for (std::size_t i = 0; i < kTextUnits && text[i] != u'\0'; ++i) text[i] = lowerAscii(text[i]);
  return read;
}

platform::TextRead readDevicePath(platform::Listing listing, std::uint32_t index, PathText& text) {
  const platform::TextRead read = platform::readDevicePath(listing, index, text, kTextUnits);
  // An empty path could not be told from "no board recorded" in the slot table.
  if (read == platform::TextRead::ready && isEmpty(text)) return platform::TextRead::unreadable;
  return read;
}

}  // namespace mirdane
