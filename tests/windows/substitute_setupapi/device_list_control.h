// What the substitute setupapi.dll offers the test process beside the SetupDi functions: a
// device list the test sets, counters of how the library under test used the API, a log of its
// calls, and calls made to fail on purpose.
#pragma once

#include <windows.h>

namespace substitute {

// Room for texts longer than the library's 256-unit buffers.
constexpr int kTextUnits = 1024;

// Texts a device hands out without their terminators, as a broken driver might.
enum Cut : int { kCutNothing = 0, kCutHardwareIdTerminators = 1, kCutPathTerminator = 2 };

struct Device {
  // Hardware identifiers as a multi-string: each string NUL-terminated, then one more NUL.
  wchar_t hardwareIds[kTextUnits];
  // The interface path the detail record reports.
  wchar_t path[kTextUnits];
  int cut;  // a Cut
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
  // INVALID_HANDLE_VALUE from a listing that failed on purpose: handed out, and destroyed.
  long failedSetsHandedOut;
  long failedSetsDestroyed;
};

// The marker export's answer, so a test knows this DLL and not the system's was loaded.
constexpr DWORD kMarkerValue = 0x6D697264;

using MarkerFn = DWORD(WINAPI*)();
using SetDevicesFn = void(WINAPI*)(const Device* devices, int count);
using ReadCountersFn = void(WINAPI*)(Counters* counters);
using ResetCountersFn = void(WINAPI*)();
// The call log since the last reset, one line per call ("SetupDiEnumDeviceInfo 1",
// "SetupDiGetDeviceRegistryPropertyW 1 fetch 62", "... (fault)" for a call made to fail), lines
// ended by '\n'. Copies at most `room` chars and returns the length of the whole log.
using ReadCallsFn = int(WINAPI*)(char* text, int room);
// Adds a line of the test's own to the log (a test heap's allocations).
using LogLineFn = void(WINAPI*)(const char* line);
// Makes the `n`-th SetupDi call from now (0 = the next one) fail the way that call can fail.
using FailCallFn = void(WINAPI*)(int n);

constexpr const char* kMarkerExport = "substituteMarker";
constexpr const char* kSetDevicesExport = "substituteSetDevices";
constexpr const char* kReadCountersExport = "substituteReadCounters";
constexpr const char* kResetCountersExport = "substituteResetCounters";
constexpr const char* kReadCallsExport = "substituteReadCalls";
constexpr const char* kLogLineExport = "substituteLogLine";
constexpr const char* kFailCallExport = "substituteFailCall";

}  // namespace substitute
