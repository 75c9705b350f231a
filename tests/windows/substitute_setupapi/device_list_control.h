// What the substitute setupapi.dll offers the test process beside the SetupDi functions: a
// device list the test sets, and counters of how the library under test used the API.
#pragma once

#include <windows.h>

namespace substitute {

constexpr int kTextUnits = 256;

struct Device {
  // Hardware identifiers as a multi-string: each string NUL-terminated, then one more NUL.
  wchar_t hardwareIds[kTextUnits];
  // The interface path the detail record reports.
  wchar_t path[kTextUnits];
};

struct Counters {
  long setsCreated;
  long setsDestroyed;
  // A set handle that was never created, or was already destroyed.
  long unknownSets;
  // A record whose cbSize was not the one 64-bit Windows expects.
  long wrongRecordSizes;
  // A listing asked for with another class, enumerator, window or flags than the HID query.
  long wrongListQueries;
  // Any other call made out of the expected pattern (wrong property, bad buffer arguments).
  long otherMisuse;
};

// The marker export's answer, so a test knows this DLL and not the system's was loaded.
constexpr DWORD kMarkerValue = 0x6D697264;

using MarkerFn = DWORD(WINAPI*)();
using SetDevicesFn = void(WINAPI*)(const Device* devices, int count);
using ReadCountersFn = void(WINAPI*)(Counters* counters);
using ResetCountersFn = void(WINAPI*)();

constexpr const char* kMarkerExport = "substituteMarker";
constexpr const char* kSetDevicesExport = "substituteSetDevices";
constexpr const char* kReadCountersExport = "substituteReadCounters";
constexpr const char* kResetCountersExport = "substituteResetCounters";

}  // namespace substitute
