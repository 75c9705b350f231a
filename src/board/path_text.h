// Device paths and hardware identifiers: NUL-terminated UTF-16 in fixed 256-unit buffers.
#pragma once

#include <cstddef>

namespace mirdane {

constexpr std::size_t kTextUnits = 256;  // including the terminating NUL
using PathText = char16_t[kTextUnits];

inline bool isEmpty(const PathText& text) { return text[0] == u'\0'; }

inline void clear(PathText& text) { text[0] = u'\0'; }

// Exact comparison, unit by unit.
inline bool samePath(const PathText& a, const PathText& b) {
  for (std::size_t i = 0; i < kTextUnits; ++i) {
    if (a[i] != b[i]) return false;
    if (a[i] == u'\0') return true;
  }
  return true;
}

inline void copyPath(PathText& to, const PathText& from) {
  for (std::size_t i = 0; i < kTextUnits; ++i) {
    to[i] = from[i];
    if (from[i] == u'\0') return;
  }
}

}  // namespace mirdane
