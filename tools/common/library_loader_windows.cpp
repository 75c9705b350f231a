// Windows: LoadLibraryW of the DLL beside mirdane.exe, by its full path, so another mirdane.dll
// on the search path is never picked up instead.
#include <windows.h>

#include <vector>

#include "common/library_loader.h"

namespace mirdane::common {
namespace {

std::wstring programDirectory() {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A return value equal to the buffer size means the path was cut short, so it is treated like a
  // failure.
  if (length == 0 || length >= MAX_PATH) return L"";
  const std::wstring program(path, length);
  // Keeps the last separator, so a file name can be appended directly: C:\tools\mirdane.exe gives
  // C:\tools\.
  return program.substr(0, program.find_last_of(L"\\/") + 1);
}

std::string utf8(const std::wstring& text) {
  if (text.empty()) return "";
  // The first call only measures, the second converts. The length is passed explicitly, so no
  // terminating null is counted or written into the string.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string converted(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), converted.data(),
                      size, nullptr, nullptr);
  return converted;
}

std::wstring moduleFile(HMODULE module) {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return L"";
  return std::wstring(path, length);
}

// "1.0.0" from the file's version resource (its fourth number is always 0); "" without one.
std::string fileVersion(const std::wstring& file) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return "";
  std::vector<unsigned char> block(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data())) return "";
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  // On success info points into block rather than to a copy, so block must outlive every use of
  // it.
  if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &length) ||
      info == nullptr || length < sizeof(VS_FIXEDFILEINFO)) {
    return "";
  }
  // Each 32-bit half packs two numbers, the higher one first: MS 0x00010002 and LS 0x00030000 give
  // "1.2.3".
  return std::to_string(HIWORD(info->dwFileVersionMS)) + "." +
         std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
         std::to_string(HIWORD(info->dwFileVersionLS));
}

}  // namespace

std::string LoadedLibrary::fileName(bool simulated) {
  return simulated ? "mirdane-sim.dll" : "mirdane.dll";
}

LoadedLibrary::LoadedLibrary(bool simulated) {
  const std::string name = fileName(simulated);
  // Widening character by character is enough because both file names are plain ASCII.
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
    // The destructor does not run for an object whose constructor throws, so the module has to be
    // released here.
    FreeLibrary(module);
    throw LibraryLoadError(name + " has no function " + missing);
  }
  const std::wstring file = moduleFile(module);
  location_ = utf8(file);
  version_ = file.empty() ? "" : fileVersion(file);
}

// module_ is never null here: the constructor throws when loading fails, and the class cannot be
// copied.
LoadedLibrary::~LoadedLibrary() { FreeLibrary(static_cast<HMODULE>(module_)); }

}  // namespace mirdane::common
