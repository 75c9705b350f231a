/*
 * Loads setupapi.dll, looks up its control exports and forwards the test's calls through the
 * stored pointers. The methods call those pointers unchecked, so ready() must be true before any
 * other method is used.
 */
#include "device_list.h"

#include <windows.h>

#include <algorithm>

namespace device_list {

namespace {

template <typename Fn>
Fn lookUp(HMODULE module, const char* name) {
  // A missing export gives null here. The step through void* avoids compiler warnings about
  // casting between unrelated function types.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

DeviceList::DeviceList() {
  const HMODULE module = LoadLibraryW(L"setupapi.dll");
  if (module == nullptr) return;
  const auto marker = lookUp<substitute::MarkerFn>(module, substitute::kMarkerExport);
  setDevices_ = lookUp<substitute::SetDevicesFn>(module, substitute::kSetDevicesExport);
  readCounters_ = lookUp<substitute::ReadCountersFn>(module, substitute::kReadCountersExport);
  resetCounters_ = lookUp<substitute::ResetCountersFn>(module, substitute::kResetCountersExport);
  readCalls_ = lookUp<substitute::ReadCallsFn>(module, substitute::kReadCallsExport);
  logLine_ = lookUp<substitute::LogLineFn>(module, substitute::kLogLineExport);
  failCall_ = lookUp<substitute::FailCallFn>(module, substitute::kFailCallExport);
  // The marker is tested for null before it is called, so a setupapi.dll without these exports
  // just leaves ready_ false.
  ready_ = marker != nullptr && marker() == substitute::kMarkerValue && setDevices_ != nullptr &&
           readCounters_ != nullptr && resetCounters_ != nullptr && readCalls_ != nullptr &&
           logLine_ != nullptr && failCall_ != nullptr;
}

void DeviceList::set(const std::vector<Entry>& entries) {
  std::vector<substitute::Device> devices(entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    substitute::Device& device = devices[k];
    std::fill(std::begin(device.hardwareIds), std::end(device.hardwareIds), L'\0');
    std::size_t at = 0;
    // Packs the identifiers into one list, each ended by a NUL and the whole by one more. "AB" and
    // "C" start at 0 and 3 and leave `at` at 5; the zeros filled in beforehand serve as
    // terminators. Nothing checks the length, so the identifiers and their terminators must fit
    // the array, as must the path below.
    for (const std::wstring& id : entries[k].hardwareIds) {
      std::copy(id.begin(), id.end(), device.hardwareIds + at);
      at += id.size() + 1;
    }
    std::fill(std::begin(device.path), std::end(device.path), L'\0');
    std::copy(entries[k].path.begin(), entries[k].path.end(), device.path);
    device.cut = entries[k].cut;
  }
  setDevices_(devices.data(), static_cast<int>(devices.size()));
}

substitute::Counters DeviceList::counters() const {
  substitute::Counters counters{};
  readCounters_(&counters);
  return counters;
}

void DeviceList::resetCounters() { resetCounters_(); }

std::vector<std::string> DeviceList::calls() const {
  // The first call passes no buffer and only asks for the size; the second fills the string.
  std::string text(static_cast<std::size_t>(readCalls_(nullptr, 0)), '\0');
  readCalls_(text.data(), static_cast<int>(text.size()));
  std::vector<std::string> lines;
  std::size_t from = 0;
  // Each newline closes an entry, so "a\nb\n" gives "a" and "b", and anything after the last
  // newline is dropped.
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', from)) {
    lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

void DeviceList::logLine(const std::string& line) { logLine_(line.c_str()); }

void DeviceList::failCall(int n) { failCall_(n); }

}  // namespace device_list
