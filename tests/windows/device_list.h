// The test side of the substitute setupapi.dll: plugs simulated boards into the device list the
// library under test enumerates, and reads back how it used the SetupDi functions.
#pragma once

#include <string>
#include <vector>

#include "substitute_setupapi/device_list_control.h"

namespace device_list {

struct Entry {
  // Hardware identifiers, each string in turn (the first is the one that counts for matching).
  std::vector<std::wstring> hardwareIds;
  std::wstring path;
  int cut = substitute::kCutNothing;  // terminators the device leaves out
};

class DeviceList {
 public:
  // Loads setupapi.dll from beside the test program; ready() tells whether it is the substitute.
  DeviceList();
  bool ready() const { return ready_; }

  void set(const std::vector<Entry>& entries);
  substitute::Counters counters() const;
  // Also empties the call log and forgets calls still to fail.
  void resetCounters();
  // The call log since the last reset, one entry per line.
  std::vector<std::string> calls() const;
  void logLine(const std::string& line);
  // The `n`-th SetupDi call from now (0 = the next one) fails.
  void failCall(int n);

 private:
  bool ready_ = false;
  substitute::SetDevicesFn setDevices_ = nullptr;
  substitute::ReadCountersFn readCounters_ = nullptr;
  substitute::ResetCountersFn resetCounters_ = nullptr;
  substitute::ReadCallsFn readCalls_ = nullptr;
  substitute::LogLineFn logLine_ = nullptr;
  substitute::FailCallFn failCall_ = nullptr;
};

}  // namespace device_list
