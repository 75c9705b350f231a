/*
 * Loads the DLL at run time and fills a table of function pointers, which may be called only
 * between a successful load and the matching unload.
 */
#include "library_under_test.h"

namespace library_under_test {

namespace {

template <typename Fn>
bool resolve(HMODULE module, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return fn != nullptr;
}

}  // namespace

std::wstring programDirectory() {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring directory(path, length);
  // "C:\t\a.exe" is cut after index 4 to "C:\t\"; without a separator, npos + 1 wraps to 0 and the
  // result is empty.
  return directory.substr(0, directory.find_last_of(L"\\/") + 1);
}

bool Library::load(const std::wstring& path) {
  module = LoadLibraryW(path.c_str());
  if (module == nullptr) return false;
  // The first missing name ends the lookup, but the module stays loaded until unload().
  return resolve(module, "openMirdane", open) && resolve(module, "closeMirdane", close) &&
         resolve(module, "writeRelayOutput", writeOne) &&
         resolve(module, "writeRelayOutputAll", writeAll) && resolve(module, "readRelayData", read);
}

bool Library::unload() {
  if (module == nullptr) return true;
  const bool freed = FreeLibrary(module) != FALSE;
  module = nullptr;
  return freed;
}

}  // namespace library_under_test
