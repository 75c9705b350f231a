// The seam between the portable core and one operating system.
//
// The core (src/board, src/discovery, src/api) includes no operating-system header; everything it
// needs from the machine is a free function declared here. Exactly one implementation is linked
// into each build target: src/platform/windows (SetupDi and kernel file I/O), src/platform/sim
// (simulated interfaces and boards for tests and the command-line program's --simulate mode).
//
// Porting to another system means implementing every function below:
//   - the present HID interfaces in a stable index order (0, 1, 2, ...), each with its device's
//     hardware identifiers as a UTF-16 multi-string and an openable interface path;
//   - heap blocks, which the core asks for with the sizes the platform reported;
//   - channels: open a path for reading and writing, write one 65-byte report, read one, each wait
//     bounded by the milliseconds the core passes; and drop input reports already queued.
// No function here may throw, and none may keep state between calls beyond what a DeviceSet or a
// Channel carries.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mirdane::platform {

// The platform's file handle, pointer-sized. On Windows it is the HANDLE itself.
using Channel = void*;

// INVALID_HANDLE_VALUE: all bits set. Marks "no channel" in the slot table and in results here.
inline Channel noChannel() noexcept { return reinterpret_cast<Channel>(~std::uintptr_t{0}); }

// One listing of the present HID interfaces (HDEVINFO on Windows).
using DeviceSet = void*;

// Room for one platform record describing an interface or a device element
// (SP_DEVICE_INTERFACE_DATA / SP_DEVINFO_DATA on 64-bit Windows, 32 bytes each).
struct alignas(8) PlatformRecord {
  unsigned char bytes[32];
};

// --- Device set ------------------------------------------------------------------------------

// Lists the present HID interfaces. The result is not tested: a listing that could not be made
// fails its first enumerateInterface. Every set begun is ended exactly once.
DeviceSet beginDeviceSet() noexcept;
void endDeviceSet(DeviceSet set) noexcept;

// Fills `record` with interface `index`. False when there is no such interface: the scan is over.
bool enumerateInterface(DeviceSet set, std::uint32_t index, PlatformRecord& record) noexcept;

// Fills `device` with the device element of interface `index`. False: this item cannot be read.
bool selectDeviceElement(DeviceSet set, std::uint32_t index, PlatformRecord& device) noexcept;

// Size in bytes of the device's hardware-identifier multi-string. False (or a size of 0): this
// item cannot be read.
bool hardwareIdBytes(DeviceSet set, const PlatformRecord& device, std::size_t& bytes) noexcept;

// Fetches the multi-string (UTF-16 units, each string NUL-terminated) into `block` of `bytes`
// bytes. False: this item cannot be read. Nothing is written outside the block.
bool fetchHardwareId(DeviceSet set, const PlatformRecord& device, void* block,
                     std::size_t bytes) noexcept;

// Size in bytes of the interface's detail record, which carries its device path. False (or a size
// too small to hold any path): this item cannot be read.
bool devicePathBytes(DeviceSet set, const PlatformRecord& interfaceRecord,
                     std::size_t& bytes) noexcept;

// Fetches the detail record into `block` of `bytes` bytes and sets `pathOffset` to where the
// NUL-terminated UTF-16 path starts inside it. False: this item cannot be read.
bool fetchDevicePath(DeviceSet set, const PlatformRecord& interfaceRecord, void* block,
                     std::size_t bytes, std::size_t& pathOffset) noexcept;

// --- Heap ------------------------------------------------------------------------------------

// A block of `bytes` bytes, or nullptr when there is no memory. Every block obtained is released
// exactly once.
void* obtainBlock(std::size_t bytes) noexcept;
void releaseBlock(void* block) noexcept;

// --- Channels --------------------------------------------------------------------------------

struct OpenedChannel {
  Channel channel;      // what the open returned, possibly noChannel() or nullptr
  bool lastErrorClear;  // the platform's last-error value read right after the open was 0
};

// Opens `path` (NUL-terminated UTF-16) for reading and writing, shared for reading and writing.
// The caller judges the result and closes any returned channel it does not keep.
OpenedChannel openChannel(const char16_t* path) noexcept;

// Closes a channel; the outcome is not reported.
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

// Drops every input report already queued on the channel, without waiting for more.
void discardPendingReports(Channel channel) noexcept;

}  // namespace mirdane::platform
