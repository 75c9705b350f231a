// The present HID interfaces, listed through the device set-up interface.
#include <windows.h>
// windows.h first: setupapi.h relies on its types.
#include <setupapi.h>

#include <climits>
#include <cstddef>
#include <cstring>

#include "platform/platform.h"

namespace mirdane::platform {

namespace {

// The HID device interface class, defined here so the DLL needs no hid.lib.
constexpr GUID kHidInterfaceClass = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == sizeof(PlatformRecord),
              "an interface record must fit the core's record exactly");
static_assert(sizeof(SP_DEVINFO_DATA) == sizeof(PlatformRecord),
              "a device element record must fit the core's record exactly");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8, "fixed part of the detail record");

HDEVINFO asSet(DeviceSet set) { return static_cast<HDEVINFO>(set); }

// The core keeps records as raw bytes; each call works on a typed copy.
template <typename Record>
Record fromBytes(const PlatformRecord& bytes) {
  Record record;
  std::memcpy(&record, bytes.bytes, sizeof record);
  return record;
}

template <typename Record>
void toBytes(const Record& record, PlatformRecord& bytes) {
  std::memcpy(bytes.bytes, &record, sizeof record);
}

bool fitsDword(std::size_t bytes) { return bytes <= ULONG_MAX; }

}  // namespace

DeviceSet beginDeviceSet() noexcept {
  return SetupDiGetClassDevsW(&kHidInterfaceClass, nullptr, nullptr,
                              DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
}

void endDeviceSet(DeviceSet set) noexcept { SetupDiDestroyDeviceInfoList(asSet(set)); }

bool enumerateInterface(DeviceSet set, std::uint32_t index, PlatformRecord& record) noexcept {
  SP_DEVICE_INTERFACE_DATA interfaceData{};
  interfaceData.cbSize = sizeof interfaceData;
  if (!SetupDiEnumDeviceInterfaces(asSet(set), nullptr, &kHidInterfaceClass, index,
                                   &interfaceData)) {
    return false;
  }
  toBytes(interfaceData, record);
  return true;
}

bool selectDeviceElement(DeviceSet set, std::uint32_t index, PlatformRecord& device) noexcept {
  SP_DEVINFO_DATA deviceData{};
  deviceData.cbSize = sizeof deviceData;
  if (!SetupDiEnumDeviceInfo(asSet(set), index, &deviceData)) return false;
  toBytes(deviceData, device);
  return true;
}

bool hardwareIdBytes(DeviceSet set, const PlatformRecord& device, std::size_t& bytes) noexcept {
  SP_DEVINFO_DATA deviceData = fromBytes<SP_DEVINFO_DATA>(device);
  DWORD required = 0;
  // The size query is expected to fail with ERROR_INSUFFICIENT_BUFFER; only the size matters.
  SetupDiGetDeviceRegistryPropertyW(asSet(set), &deviceData, SPDRP_HARDWAREID, nullptr, nullptr, 0,
                                    &required);
  bytes = required;
  return required != 0;
}

bool fetchHardwareId(DeviceSet set, const PlatformRecord& device, void* block,
                     std::size_t bytes) noexcept {
  if (!fitsDword(bytes)) return false;
  SP_DEVINFO_DATA deviceData = fromBytes<SP_DEVINFO_DATA>(device);
  return SetupDiGetDeviceRegistryPropertyW(asSet(set), &deviceData, SPDRP_HARDWAREID, nullptr,
                                           static_cast<PBYTE>(block), static_cast<DWORD>(bytes),
                                           nullptr) != FALSE;
}

bool devicePathBytes(DeviceSet set, const PlatformRecord& interfaceRecord,
                     std::size_t& bytes) noexcept {
  SP_DEVICE_INTERFACE_DATA interfaceData = fromBytes<SP_DEVICE_INTERFACE_DATA>(interfaceRecord);
  DWORD required = 0;
  SetupDiGetDeviceInterfaceDetailW(asSet(set), &interfaceData, nullptr, 0, &required, nullptr);
  bytes = required;
  return required >= sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
}

bool fetchDevicePath(DeviceSet set, const PlatformRecord& interfaceRecord, void* block,
                     std::size_t bytes, std::size_t& pathOffset) noexcept {
  if (bytes < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) || !fitsDword(bytes)) return false;
  SP_DEVICE_INTERFACE_DATA interfaceData = fromBytes<SP_DEVICE_INTERFACE_DATA>(interfaceRecord);
  // cbSize names the fixed part of the record, not the block's size.
  auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(block);
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  if (!SetupDiGetDeviceInterfaceDetailW(asSet(set), &interfaceData, detail,
                                        static_cast<DWORD>(bytes), nullptr, nullptr)) {
    return false;
  }
  pathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
  return true;
}

}  // namespace mirdane::platform
