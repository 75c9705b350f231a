// The seam between the portable core and one operating system.
//
// The core (src/board, src/discovery, src/api) includes no operating-system header; everything it
// needs from the machine is a free function declared here, in terms any system can answer. How a
// system gets those answers (the Windows set-up interface's size queries and heap blocks, sysfs
// files on Linux) stays inside that system's folder. Exactly one implementation is linked into
// each build target: src/platform/windows, src/platform/linux, src/platform/sim (simulated
// interfaces and boards), or a benchmark's own.
//
// Porting to another system means implementing every function below:
//   - a listing of the present HID interfaces in a stable index order (0, 1, 2, ...), each with
//     its device's first hardware identifier and an openable interface path, as UTF-16 text;
//   - channels: open a path for reading and writing, write one 65-byte report, read one, each wait
//     bounded by the milliseconds the core passes; and drop input reports already queued.
// The core lower-cases and matches the identifiers, and passes over an interface whose path is
// empty; a platform gives each text as the system has it, or says it cannot.
// No function here may throw, and none may keep state between calls beyond what a Listing or a
// Channel carries.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mirdane::platform {

// The platform's handle for an open channel, pointer-sized. On Windows it is the HANDLE itself.
// An open channel is never nullptr and never noChannel().
using Channel = void*;

// INVALID_HANDLE_VALUE: all bits set. Marks "no channel" in the slot table and in results here.
inline Channel noChannel() noexcept { return reinterpret_cast<Channel>(~std::uintptr_t{0}); }

// --- Listing the present HID interfaces ---------------------------------------------------------

// One listing of the present HID interfaces, as they were when it began.
using Listing = void*;

struct BegunListing {
  Listing listing;
  // No memory to hold the listing's working state: the scan ends at once. The listing is still
  // ended.
  bool noMemory;
};

// Lists the present HID interfaces. A listing that could not be made is an empty one. Every
// listing begun is ended exactly once, also when it reports noMemory.
BegunListing beginListing() noexcept;
void endListing(Listing listing) noexcept;

enum class Item {
  present,  // there is an interface at this index
  over,     // there is none: the listing is over
};

// Whether the listing has an interface at `index`. Asked for 0, 1, 2, ... in turn; the reads below
// are about the index last found present.
Item interfaceAt(Listing listing, std::uint32_t index) noexcept;

enum class TextRead {
  ready,       // the NUL-terminated text is in the buffer
  unreadable,  // this interface cannot be read, or its text does not fit: skip it, go on
  noMemory,    // memory ran out: the call ends at once
};

// The first hardware identifier of interface `index`'s device, e.g. u"HID\\VID_6B4D&PID_1A21&
// REV_0100", NUL-terminated in `text` (room for `units` units, the NUL included). Nothing is
// written past `units`.
TextRead readHardwareId(Listing listing, std::uint32_t index, char16_t* text,
                        std::size_t units) noexcept;

// The device path of interface `index`, NUL-terminated in `text` as for readHardwareId. It is what
// openChannel takes.
TextRead readDevicePath(Listing listing, std::uint32_t index, char16_t* text,
                        std::size_t units) noexcept;

// --- Channels -----------------------------------------------------------------------------------

struct OpenedChannel {
  Channel channel;  // what the open returned, possibly noChannel() or nullptr
  // Whether the system reported the open as done: on Windows the last-error value read right
  // after it was 0 (whatever handle came back), on Linux the open() returned a descriptor.
  bool succeeded;
};

// Opens `path` (NUL-terminated UTF-16) for reading and writing, shared for reading and writing.
// The caller judges the result and closes any returned channel it does not keep.
OpenedChannel openChannel(const char16_t* path) noexcept;

// Closes a channel; the outcome is not reported. Whatever the platform keeps for the channel (on
// Windows its events and the drain's read, which is ended first) is freed here.
void closeChannel(Channel channel) noexcept;

// Writes one report of `bytes` bytes, waiting at most `waitMilliseconds`. False: it failed or the
// wait ran out (an operation still pending is cancelled and its completion awaited first; one that
// completes successfully all the same counts as done).
bool writeReport(Channel channel, const std::uint8_t* report, std::size_t bytes,
                 std::uint32_t waitMilliseconds) noexcept;

// Reads one input report into `report` (room for `bytes` bytes), waiting at most
// `waitMilliseconds`. False: it failed or the wait ran out, as for writeReport.
bool readReport(Channel channel, std::uint8_t* report, std::size_t bytes,
                std::uint32_t waitMilliseconds) noexcept;

// The most reports one discardPendingReports drops: it ends even if a device kept reports coming
// as fast as they are read (hidraw queues at most 63).
constexpr int kMostReportsDropped = 64;

// Drops the input reports already queued on the channel, at most kMostReportsDropped, without
// waiting for more.
void discardPendingReports(Channel channel) noexcept;

}  // namespace mirdane::platform
