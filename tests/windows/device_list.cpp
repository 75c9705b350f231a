#include "device_list.h"

#include <windows.h>

#include <algorithm>

namespace device_list {

namespace {

template <typename Fn>
Fn lookUp(HMODULE module, const char* name) {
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
  ready_ = marker != nullptr && marker() == substitute::kMarkerValue && setDevices_ != nullptr &&
           readCounters_ != nullptr && resetCounters_ != nullptr;
}

void DeviceList::set(const std::vector<Entry>& entries) {
  std::vector<substitute::Device> devices(entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    substitute::Device& device = devices[k];
    std::fill(std::begin(device.hardwareIds), std::end(device.hardwareIds), L'\0');
    std::size_t at = 0;
    for (const std::wstring& id : entries[k].hardwareIds) {
      std::copy(id.begin(), id.end(), device.hardwareIds + at);
      at += id.size() + 1;
    }
    std::fill(std::begin(device.path), std::end(device.path), L'\0');
    std::copy(entries[k].path.begin(), entries[k].path.end(), device.path);
  }
  setDevices_(devices.data(), static_cast<int>(devices.size()));
}

substitute::Counters DeviceList::counters() const {
  substitute::Counters counters{};
  readCounters_(&counters);
  return counters;
}

void DeviceList::resetCounters() { resetCounters_(); }

}  // namespace device_list
