// Whether a hardware identifier names a board: the one match findBoard uses to pick interfaces and
// the Linux node listing uses to name the nodes it reports.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mirdane {

// Whether the NUL-terminated `hardwareId` (at most `units` units read) contains the fragment of the
// board at `series` and `boardNumber`, ASCII case ignored on both sides. The caller checks
// isBoardAddress first.
bool namesBoardAt(const char16_t* hardwareId, std::size_t units, std::int32_t series,
                  std::int32_t boardNumber);

// Whether it contains the fragment of any board, of either series.
bool namesAnyBoard(const char16_t* hardwareId, std::size_t units);

}  // namespace mirdane
