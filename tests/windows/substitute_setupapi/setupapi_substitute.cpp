// A stand-in for setupapi.dll: the six SetupDi functions the library uses, answering from a
// device list the test process sets, and strict about how they are called. Every call that
// departs from what 64-bit Windows expects is counted, so a test can assert there was none.
#include <windows.h>
// Declares the SetupDi functions without dllimport: this module defines them.
#define _SETUPAPI_
#include <setupapi.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "substitute_setupapi/device_list_control.h"

namespace {

constexpr GUID kHidInterfaceClass = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// One listing: a snapshot of the device list when the set was created, as a real set is.
struct DeviceSet {
  std::vector<substitute::Device> devices;
};

std::mutex gLock;
std::vector<substitute::Device> gDevices;
std::set<DeviceSet*> gLiveSets;
substitute::Counters gCounters{};

bool sameGuid(const GUID* a, const GUID& b) {
  return a != nullptr && std::memcmp(a, &b, sizeof b) == 0;
}

// The live set behind a handle, or nullptr (counted) when there is none.
DeviceSet* liveSet(HDEVINFO handle) {
  auto* set = static_cast<DeviceSet*>(handle);
  if (gLiveSets.count(set) == 0) {
    ++gCounters.unknownSets;
    return nullptr;
  }
  return set;
}

// Records carry the element index + 1 in Reserved, as real ones carry a private pointer.
const substitute::Device* elementOf(const DeviceSet& set, ULONG_PTR reserved) {
  if (reserved == 0 || reserved > set.devices.size()) return nullptr;
  return &set.devices[reserved - 1];
}

std::size_t multiStringBytes(const wchar_t* text) {
  std::size_t units = 0;
  while (units + 1 < substitute::kTextUnits && !(text[units] == 0 && text[units + 1] == 0)) {
    ++units;
  }
  return (units + 2) * sizeof(wchar_t);
}

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

BOOL misuse(long& counter, DWORD error) {
  ++counter;
  return fail(error);
}

}  // namespace

extern "C" {

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND parent,
                                     DWORD flags) {
  const std::lock_guard<std::mutex> lock(gLock);
  if (!sameGuid(classGuid, kHidInterfaceClass) || enumerator != nullptr || parent != nullptr ||
      flags != (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {
    ++gCounters.wrongListQueries;
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto* set = new DeviceSet{gDevices};
  gLiveSets.insert(set);
  ++gCounters.setsCreated;
  return set;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
  const std::lock_guard<std::mutex> lock(gLock);
  DeviceSet* set = liveSet(handle);
  if (set == nullptr) return fail(ERROR_INVALID_HANDLE);
  gLiveSets.erase(set);
  delete set;
  ++gCounters.setsDestroyed;
  return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA device,
                                        const GUID* classGuid, DWORD index,
                                        PSP_DEVICE_INTERFACE_DATA data) {
  const std::lock_guard<std::mutex> lock(gLock);
  DeviceSet* set = liveSet(handle);
  if (set == nullptr) return fail(ERROR_INVALID_HANDLE);
  if (device != nullptr || !sameGuid(classGuid, kHidInterfaceClass)) {
    return misuse(gCounters.otherMisuse, ERROR_INVALID_PARAMETER);
  }
  if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    return misuse(gCounters.wrongRecordSizes, ERROR_INVALID_USER_BUFFER);
  }
  if (index >= set->devices.size()) return fail(ERROR_NO_MORE_ITEMS);
  data->InterfaceClassGuid = kHidInterfaceClass;
  data->Flags = SPINT_ACTIVE;
  data->Reserved = index + 1;
  return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD index, PSP_DEVINFO_DATA device) {
  const std::lock_guard<std::mutex> lock(gLock);
  DeviceSet* set = liveSet(handle);
  if (set == nullptr) return fail(ERROR_INVALID_HANDLE);
  if (device == nullptr || device->cbSize != sizeof(SP_DEVINFO_DATA)) {
    return misuse(gCounters.wrongRecordSizes, ERROR_INVALID_USER_BUFFER);
  }
  if (index >= set->devices.size()) return fail(ERROR_NO_MORE_ITEMS);
  device->DevInst = index + 1;
  device->Reserved = index + 1;
  return TRUE;
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO handle, PSP_DEVINFO_DATA device,
                                              DWORD property, PDWORD dataType, PBYTE buffer,
                                              DWORD bufferBytes, PDWORD requiredBytes) {
  const std::lock_guard<std::mutex> lock(gLock);
  DeviceSet* set = liveSet(handle);
  if (set == nullptr) return fail(ERROR_INVALID_HANDLE);
  if (device == nullptr || device->cbSize != sizeof(SP_DEVINFO_DATA)) {
    return misuse(gCounters.wrongRecordSizes, ERROR_INVALID_USER_BUFFER);
  }
  const substitute::Device* element = elementOf(*set, device->Reserved);
  if (element == nullptr || property != SPDRP_HARDWAREID ||
      (buffer == nullptr) != (bufferBytes == 0)) {
    return misuse(gCounters.otherMisuse, ERROR_INVALID_PARAMETER);
  }
  const std::size_t bytes = multiStringBytes(element->hardwareIds);
  if (requiredBytes != nullptr) *requiredBytes = static_cast<DWORD>(bytes);
  if (dataType != nullptr) *dataType = REG_MULTI_SZ;
  if (bufferBytes < bytes) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, element->hardwareIds, bytes);
  return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA data,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                             DWORD detailBytes, PDWORD requiredBytes,
                                             PSP_DEVINFO_DATA device) {
  const std::lock_guard<std::mutex> lock(gLock);
  DeviceSet* set = liveSet(handle);
  if (set == nullptr) return fail(ERROR_INVALID_HANDLE);
  if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
      (detail != nullptr && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) ||
      (device != nullptr && device->cbSize != sizeof(SP_DEVINFO_DATA))) {
    return misuse(gCounters.wrongRecordSizes, ERROR_INVALID_USER_BUFFER);
  }
  const substitute::Device* element = elementOf(*set, data->Reserved);
  if (element == nullptr || (detail == nullptr) != (detailBytes == 0)) {
    return misuse(gCounters.otherMisuse, ERROR_INVALID_PARAMETER);
  }
  const std::size_t pathBytes = (wcslen(element->path) + 1) * sizeof(wchar_t);
  const std::size_t bytes = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + pathBytes;
  if (requiredBytes != nullptr) *requiredBytes = static_cast<DWORD>(bytes);
  if (detailBytes < bytes) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(detail->DevicePath, element->path, pathBytes);
  if (device != nullptr) device->Reserved = data->Reserved;
  return TRUE;
}

DWORD WINAPI substituteMarker() { return substitute::kMarkerValue; }

void WINAPI substituteSetDevices(const substitute::Device* devices, int count) {
  const std::lock_guard<std::mutex> lock(gLock);
  gDevices.assign(devices, devices + (count > 0 ? count : 0));
}

void WINAPI substituteReadCounters(substitute::Counters* counters) {
  const std::lock_guard<std::mutex> lock(gLock);
  *counters = gCounters;
}

void WINAPI substituteResetCounters() {
  const std::lock_guard<std::mutex> lock(gLock);
  gCounters = substitute::Counters{};
}

}  // extern "C"
