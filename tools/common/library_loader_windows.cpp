// Windows: LoadLibraryW of the DLL beside mirdane.exe, by its full path, so another mirdane.dll
// on the search path is never picked up instead.
#include <windows.h>

#include "common/library_loader.h"

namespace mirdane::common {
namespace {

std::wstring programDirectory() {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return L"";
  const std::wstring program(path, length);
  return program.substr(0, program.find_last_of(L"\\/") + 1);
}

}  // namespace

std::string LoadedLibrary::fileName(bool simulated) {
  return simulated ? "mirdane-sim.dll" : "mirdane.dll";
}

LoadedLibrary::LoadedLibrary(bool simulated) {
  const std::string name = fileName(simulated);
  const std::wstring path = programDirectory() + std::wstring(name.begin(), name.end());
  HMODULE module = LoadLibraryW(path.c_str());
  if (module == nullptr) {
    throw LibraryLoadError("cannot load " + name + " from the folder of mirdane.exe (error " +
                           std::to_string(GetLastError()) + ")");
  }
  module_ = module;
  const std::string missing = resolveBoardLibrary(
      [module](const char* symbol) {
        return reinterpret_cast<void*>(GetProcAddress(module, symbol));
      },
      simulated, functions_);
  if (!missing.empty()) {
    FreeLibrary(module);
    throw LibraryLoadError(name + " has no function " + missing);
  }
}

LoadedLibrary::~LoadedLibrary() { FreeLibrary(static_cast<HMODULE>(module_)); }

}  // namespace mirdane::common
