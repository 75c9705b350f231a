// A stand-in for setupapi.dll: the six SetupDi functions the library uses, answering from a
// device list the test process sets, and strict about how they are called. Every call that
// departs from what 64-bit Windows expects is counted, so a test can assert there was none; every
// call is logged, and any one can be made to fail.
#include <windows.h>
// Declares the SetupDi functions without dllimport: this module defines them.
#define _SETUPAPI_
#include <setupapi.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "substitute_setupapi/device_list_control.h"

namespace {

constexpr GUID kHidInterfaceClass = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// One listing: a snapshot of the device list when the set was created, as a real set is.
struct DeviceSet {
  // Copies, not pointers, so elements stay valid when the test replaces the device list.
  std::vector<substitute::Device> devices;
};

// Guards all the state below. The exported functions that touch this state take it on entry, and
// the helpers rely on it being held; it is not recursive, so a helper must not lock it again.
std::mutex gLock;
std::vector<substitute::Device> gDevices;
// A set's address serves as its handle. Looking it up here before any dereference means a made-up
// or destroyed handle is reported instead of followed.
std::set<DeviceSet*> gLiveSets;
substitute::Counters gCounters{};
std::string gLog;
// The number the next SetupDi call will get, counted from the last reset.
int gCallsMade = 0;
std::set<int> gFailingCalls;  // absolute call numbers

// Logs one call and tells whether it is to fail.
bool logCall(const std::string& line) {
  // Erasing the number makes each fault strike once. If three calls were made and a test asked for
  // fault 1, number 4 is stored: the next call, number 3, passes and the one after it fails. Each
  // call must come through here only once, or the numbering shifts.
  const bool fail = gFailingCalls.erase(gCallsMade++) > 0;
  gLog += line + (fail ? " (fault)\n" : "\n");
  return fail;
}

// Turns the stored value back into the zero-based index used in the enumeration lines, so 1 is
// logged as "0". A missing or unfilled record is logged as "?".
std::string indexText(ULONG_PTR reserved) {
  return reserved == 0 ? "?" : std::to_string(reserved - 1);
}

bool failedSetOutstanding() {
  return gCounters.failedSetsHandedOut > gCounters.failedSetsDestroyed;
}

bool sameGuid(const GUID* a, const GUID& b) {
  return a != nullptr && std::memcmp(a, &b, sizeof b) == 0;
}

// The live set behind a handle, or nullptr when there is none: counted, unless it is the handle a
// listing that failed on purpose handed out.
DeviceSet* liveSet(HDEVINFO handle) {
  auto* set = static_cast<DeviceSet*>(handle);
  if (gLiveSets.count(set) == 0) {
    if (handle != INVALID_HANDLE_VALUE || !failedSetOutstanding()) ++gCounters.unknownSets;
    return nullptr;
  }
  return set;
}

// Records carry the element index + 1 in Reserved, as real ones carry a private pointer.
const substitute::Device* elementOf(const DeviceSet& set, ULONG_PTR reserved) {
  // With two devices, 1 and 2 are valid. Zero marks a record that no enumeration has filled.
  if (reserved == 0 || reserved > set.devices.size()) return nullptr;
  return &set.devices[reserved - 1];
}

// Counts up to the first pair of NULs, then adds that pair: the strings "A" and "B" take five
// units, so 10 bytes. With the terminators cut, only the first string's characters count, so "A"
// is 2 bytes.
std::size_t multiStringBytes(const substitute::Device& device) {
  const wchar_t* text = device.hardwareIds;
  if (device.cut == substitute::kCutHardwareIdTerminators) return wcslen(text) * sizeof(wchar_t);
  std::size_t units = 0;
  while (units + 1 < substitute::kTextUnits && !(text[units] == 0 && text[units + 1] == 0)) {
    ++units;
  }
  return (units + 2) * sizeof(wchar_t);
}

// The path "AB" takes 6 bytes with its terminator and 4 when the terminator is cut.
std::size_t pathBytes(const substitute::Device& device) {
  const std::size_t terminator = device.cut == substitute::kCutPathTerminator ? 0 : 1;
  return (wcslen(device.path) + terminator) * sizeof(wchar_t);
}

// Sets the error and returns FALSE in one expression, so callers can return it directly.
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
  // Tested before the arguments, so a planned fault strikes whatever was passed. The handle is
  // counted as handed out, which lets a later destroy of it be matched instead of being taken for
  // an unknown set.
  if (logCall("SetupDiGetClassDevsW")) {
    ++gCounters.failedSetsHandedOut;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  if (!sameGuid(classGuid, kHidInterfaceClass) || enumerator != nullptr || parent != nullptr ||
      flags != (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {
    // Unlike a planned fault, this refusal is not counted as a handed-out set, so using the
    // returned handle adds to unknownSets unless a failed set is still outstanding.
    ++gCounters.wrongListQueries;
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // Owned through gLiveSets from here on and freed by SetupDiDestroyDeviceInfoList.
  auto* set = new DeviceSet{gDevices};
  gLiveSets.insert(set);
  ++gCounters.setsCreated;
  return set;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
  const std::lock_guard<std::mutex> lock(gLock);
  // Never made to fail: the library cannot do anything about it.
  gLog += "SetupDiDestroyDeviceInfoList\n";
  // Still takes a call number, so numbers match the SetupDi lines in the log. A fault planned for
  // this number is not used up and stays pending until the reset.
  ++gCallsMade;
  if (handle == INVALID_HANDLE_VALUE && failedSetOutstanding()) {
    ++gCounters.failedSetsDestroyed;
    return fail(ERROR_INVALID_HANDLE);
  }
  DeviceSet* set = liveSet(handle);
  if (set == nullptr) return fail(ERROR_INVALID_HANDLE);
  // Removed from the live sets before it is deleted, so a second destroy of the same handle is
  // counted as unknown.
  gLiveSets.erase(set);
  delete set;
  ++gCounters.setsDestroyed;
  return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA device,
                                        const GUID* classGuid, DWORD index,
                                        PSP_DEVICE_INTERFACE_DATA data) {
  const std::lock_guard<std::mutex> lock(gLock);
  if (logCall("SetupDiEnumDeviceInterfaces " + std::to_string(index))) {
    return fail(ERROR_INVALID_DATA);
  }
  DeviceSet* set = liveSet(handle);
  if (set == nullptr) return fail(ERROR_INVALID_HANDLE);
  if (device != nullptr || !sameGuid(classGuid, kHidInterfaceClass)) {
    return misuse(gCounters.otherMisuse, ERROR_INVALID_PARAMETER);
  }
  // The caller has to fill in cbSize before the call; it is how the API tells which record layout
  // it was given.
  if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    return misuse(gCounters.wrongRecordSizes, ERROR_INVALID_USER_BUFFER);
  }
  // The normal end of a listing, so it is not counted as misuse.
  if (index >= set->devices.size()) return fail(ERROR_NO_MORE_ITEMS);
  data->InterfaceClassGuid = kHidInterfaceClass;
  data->Flags = SPINT_ACTIVE;
  data->Reserved = index + 1;
  return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD index, PSP_DEVINFO_DATA device) {
  const std::lock_guard<std::mutex> lock(gLock);
  if (logCall("SetupDiEnumDeviceInfo " + std::to_string(index))) return fail(ERROR_INVALID_DATA);
  DeviceSet* set = liveSet(handle);
  if (set == nullptr) return fail(ERROR_INVALID_HANDLE);
  if (device == nullptr || device->cbSize != sizeof(SP_DEVINFO_DATA)) {
    return misuse(gCounters.wrongRecordSizes, ERROR_INVALID_USER_BUFFER);
  }
  if (index >= set->devices.size()) return fail(ERROR_NO_MORE_ITEMS);
  device->DevInst = index + 1;
  // Same numbering as the interface enumeration, so records fetched at the same index stand for
  // the same device.
  device->Reserved = index + 1;
  return TRUE;
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO handle, PSP_DEVINFO_DATA device,
                                              DWORD property, PDWORD dataType, PBYTE buffer,
                                              DWORD bufferBytes, PDWORD requiredBytes) {
  const std::lock_guard<std::mutex> lock(gLock);
  // The log line is built before anything is validated, so it tells a size query from a fetch even
  // when the call is then refused.
  const std::string what = buffer == nullptr ? " size" : " fetch " + std::to_string(bufferBytes);
  if (logCall("SetupDiGetDeviceRegistryPropertyW " +
              indexText(device != nullptr ? device->Reserved : 0) + what)) {
    return fail(ERROR_INVALID_DATA);  // reports no size either
  }
  DeviceSet* set = liveSet(handle);
  if (set == nullptr) return fail(ERROR_INVALID_HANDLE);
  if (device == nullptr || device->cbSize != sizeof(SP_DEVINFO_DATA)) {
    return misuse(gCounters.wrongRecordSizes, ERROR_INVALID_USER_BUFFER);
  }
  const substitute::Device* element = elementOf(*set, device->Reserved);
  // A size query must pass no buffer and zero bytes, and a fetch must pass both; a mix of the two
  // is misuse.
  if (element == nullptr || property != SPDRP_HARDWAREID ||
      (buffer == nullptr) != (bufferBytes == 0)) {
    return misuse(gCounters.otherMisuse, ERROR_INVALID_PARAMETER);
  }
  const std::size_t bytes = multiStringBytes(*element);
  // Written before the room is compared, because a size query with zero bytes ends in
  // ERROR_INSUFFICIENT_BUFFER and still has to deliver the size.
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
  const std::string what = detail == nullptr ? " size" : " fetch " + std::to_string(detailBytes);
  if (logCall("SetupDiGetDeviceInterfaceDetailW " +
              indexText(data != nullptr ? data->Reserved : 0) + what)) {
    return fail(ERROR_INVALID_DATA);  // reports no size either
  }
  DeviceSet* set = liveSet(handle);
  if (set == nullptr) return fail(ERROR_INVALID_HANDLE);
  // The detail record's cbSize is the fixed size of the structure, not the size of the buffer
  // allocated for it. Both it and the device record are optional and checked only when given.
  if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
      (detail != nullptr && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) ||
      (device != nullptr && device->cbSize != sizeof(SP_DEVINFO_DATA))) {
    return misuse(gCounters.wrongRecordSizes, ERROR_INVALID_USER_BUFFER);
  }
  const substitute::Device* element = elementOf(*set, data->Reserved);
  if (element == nullptr || (detail == nullptr) != (detailBytes == 0)) {
    return misuse(gCounters.otherMisuse, ERROR_INVALID_PARAMETER);
  }
  // The path starts right after the 4-byte cbSize, so the path "AB" with its terminator needs 4 +
  // 6 = 10 bytes. This can differ from the structure's sizeof, which includes padding.
  const std::size_t bytes =
      offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + pathBytes(*element);
  if (requiredBytes != nullptr) *requiredBytes = static_cast<DWORD>(bytes);
  if (detailBytes < bytes) return fail(ERROR_INSUFFICIENT_BUFFER);
  // With the terminator cut, the bytes after the path keep whatever the caller's buffer held.
  std::memcpy(detail->DevicePath, element->path, pathBytes(*element));
  // Lets the caller ask for the registry property of the device behind this interface.
  if (device != nullptr) device->Reserved = data->Reserved;
  return TRUE;
}

DWORD WINAPI substituteMarker() { return substitute::kMarkerValue; }

// Affects only listings created afterwards. A count of zero or less leaves an empty list.
void WINAPI substituteSetDevices(const substitute::Device* devices, int count) {
  const std::lock_guard<std::mutex> lock(gLock);
  gDevices.assign(devices, devices + (count > 0 ? count : 0));
}

void WINAPI substituteReadCounters(substitute::Counters* counters) {
  const std::lock_guard<std::mutex> lock(gLock);
  *counters = gCounters;
}

// The device list and the live sets are kept, so a set created before the reset can still be
// destroyed and then counts only as destroyed.
void WINAPI substituteResetCounters() {
  const std::lock_guard<std::mutex> lock(gLock);
  gCounters = substitute::Counters{};
  gLog.clear();
  gCallsMade = 0;
  // Pending faults are stored as absolute numbers, which would hit other calls once the numbering
  // restarts at 0.
  gFailingCalls.clear();
}

// Adds no terminator. With a 40-character log and room for 16, it copies 16 and returns 40, so a
// caller can tell that the text was cut and how much room it needs.
int WINAPI substituteReadCalls(char* text, int room) {
  const std::lock_guard<std::mutex> lock(gLock);
  const std::size_t copied = room > 0 ? std::min(gLog.size(), static_cast<std::size_t>(room)) : 0;
  std::memcpy(text, gLog.data(), copied);
  return static_cast<int>(gLog.size());
}

void WINAPI substituteLogLine(const char* line) {
  const std::lock_guard<std::mutex> lock(gLock);
  // Does not advance the call number, so the test's own lines never shift a planned fault.
  gLog += std::string(line) + "\n";
}

void WINAPI substituteFailCall(int n) {
  const std::lock_guard<std::mutex> lock(gLock);
  // Turns the relative count into an absolute number, so several faults can be pending together. A
  // negative n plans nothing.
  if (n >= 0) gFailingCalls.insert(gCallsMade + n);
}

}  // extern "C"
