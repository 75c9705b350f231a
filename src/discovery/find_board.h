// findBoard: is the board for this series and board number present and answering?
#pragma once

#include <cstdint>

namespace mirdane {

// Walks the present HID interfaces in order, keeps those whose first hardware identifier contains
// the slot's fragment (ASCII case ignored), passes over devices another slot holds, and probes the
// rest until one answers with the series' output count. On true the slot's devicePath names that
// board; the caller opens its own channel. On false the path is empty, except when memory ran out
// mid-scan (then it holds whatever it held at that moment).
//
// The slot's own open channel carries the probe when the slot's recorded path comes up; if that
// exchange fails the slot loses its channel and its path. When another device answers while the
// slot holds a channel that had no exchange in this scan, that channel is probed once more; if
// this exchange fails the slot loses its channel but keeps the path found. Whenever the slot keeps
// its channel, its path is put back to that channel's device, whichever device answered.
// Otherwise handle and isOpen are not touched. The caller holds the board's lock. The slot's path
// is written once, when the scan ends, so other boards' scans never see a device this one only
// passed over.
bool findBoard(std::int32_t series, std::int32_t boardNumber);

// Interfaces examined at most per scan.
constexpr std::uint32_t kScanLimit = 10'000'000;

}  // namespace mirdane
