// The present HID interfaces, listed through the device set-up interface: one device set per
// listing, and for each text a size query, a heap block of that size and a fetch into it.
#include <windows.h>
// windows.h first: setupapi.h relies on its types.
#include <setupapi.h>

#include <cstddef>
#include <cstring>
#include <new>

#include "platform/platform.h"
#include "platform/windows/heap.h"

namespace mirdane::platform {

namespace {

using windows::HeapBlock;

// The HID device interface class, defined here so the DLL needs no hid.lib.
constexpr GUID kHidInterfaceClass = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32, "cbSize of an interface record on x64");
static_assert(sizeof(SP_DEVINFO_DATA) == 32, "cbSize of a device element record on x64");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8, "fixed part of the detail record");

// What one listing holds from beginListing to endListing, in one heap block: the device set and
// the record of the interface interfaceAt last found, which the detail queries name.
struct ListingState {
  HDEVINFO set;
  SP_DEVICE_INTERFACE_DATA interfaceRecord;
};

ListingState& stateOf(Listing listing) { return *static_cast<ListingState*>(listing); }

// Copies the NUL-terminated UTF-16 string at `offset` in a block of `bytes` bytes into `text`
// (room for `units` units), never reading past the block. Unreadable when it has no terminator
// inside the block or does not fit.
TextRead copyBoundedText(const void* block, std::size_t bytes, std::size_t offset, char16_t* text,
                         std::size_t units) {
  const auto* base = static_cast<const unsigned char*>(block);
  for (std::size_t unitIndex = 0; unitIndex < units; ++unitIndex) {
    const std::size_t at = offset + unitIndex * sizeof(char16_t);
    if (at + sizeof(char16_t) > bytes) return TextRead::unreadable;
    char16_t unit;
    std::memcpy(&unit, base + at, sizeof unit);
    text[unitIndex] = unit;
    if (unit == u'\0') return TextRead::ready;
  }
  return TextRead::unreadable;
}

}  // namespace

BegunListing beginListing() noexcept {
  // Not tested: a set that could not be made fails the first enumeration, and destroying it is
  // harmless.
  const HDEVINFO set = SetupDiGetClassDevsW(&kHidInterfaceClass, nullptr, nullptr,
                                            DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  void* block = windows::obtainBlock(sizeof(ListingState));
  if (block == nullptr) {
    SetupDiDestroyDeviceInfoList(set);
    return {nullptr, true};
  }
  auto* state = new (block) ListingState{};
  state->set = set;
  return {state, false};
}

void endListing(Listing listing) noexcept {
  if (listing == nullptr) return;  // beginListing had no memory and released everything itself
  // The set first, then the block that named it.
  SetupDiDestroyDeviceInfoList(stateOf(listing).set);
  windows::releaseBlock(listing);
}

Item interfaceAt(Listing listing, std::uint32_t index) noexcept {
  if (listing == nullptr) return Item::over;
  ListingState& state = stateOf(listing);
  SP_DEVICE_INTERFACE_DATA interfaceData{};
  interfaceData.cbSize = sizeof interfaceData;
  if (!SetupDiEnumDeviceInterfaces(state.set, nullptr, &kHidInterfaceClass, index,
                                   &interfaceData)) {
    return Item::over;
  }
  state.interfaceRecord = interfaceData;
  return Item::present;
}

TextRead readHardwareId(Listing listing, std::uint32_t index, char16_t* text,
                        std::size_t units) noexcept {
  if (listing == nullptr) return TextRead::unreadable;
  const HDEVINFO set = stateOf(listing).set;
  SP_DEVINFO_DATA deviceData{};
  deviceData.cbSize = sizeof deviceData;
  if (!SetupDiEnumDeviceInfo(set, index, &deviceData)) return TextRead::unreadable;

  DWORD bytes = 0;
  // The size query is expected to fail with ERROR_INSUFFICIENT_BUFFER; only the size matters.
  SetupDiGetDeviceRegistryPropertyW(set, &deviceData, SPDRP_HARDWAREID, nullptr, nullptr, 0,
                                    &bytes);
  if (bytes == 0) return TextRead::unreadable;
  const HeapBlock block(bytes);
  if (block.get() == nullptr) return TextRead::noMemory;
  // A multi-string: its first string is the identifier.
  if (!SetupDiGetDeviceRegistryPropertyW(set, &deviceData, SPDRP_HARDWAREID, nullptr,
                                         static_cast<PBYTE>(block.get()), bytes, nullptr)) {
    return TextRead::unreadable;
  }
  return copyBoundedText(block.get(), bytes, 0, text, units);
}

TextRead readDevicePath(Listing listing, std::uint32_t /*index*/, char16_t* text,
                        std::size_t units) noexcept {
  if (listing == nullptr) return TextRead::unreadable;
  const ListingState& state = stateOf(listing);
  SP_DEVICE_INTERFACE_DATA interfaceData = state.interfaceRecord;

  DWORD bytes = 0;
  SetupDiGetDeviceInterfaceDetailW(state.set, &interfaceData, nullptr, 0, &bytes, nullptr);
  if (bytes < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return TextRead::unreadable;
  const HeapBlock block(bytes);
  if (block.get() == nullptr) return TextRead::noMemory;
  // cbSize names the fixed part of the record, not the block's size.
  auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(block.get());
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  if (!SetupDiGetDeviceInterfaceDetailW(state.set, &interfaceData, detail, bytes, nullptr,
                                        nullptr)) {
    return TextRead::unreadable;
  }
  return copyBoundedText(block.get(), bytes,
                         offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath), text, units);
}

}  // namespace mirdane::platform
