// mirdane.dll loaded at run time, with its five functions looked up by their undecorated names,
// so each test can load a fresh copy and unload it again.
#pragma once

#include <windows.h>

#include <string>

#include "mirdane.h"

namespace library_under_test {

using OpenFn = decltype(&openMirdane);
using CloseFn = decltype(&closeMirdane);
using WriteOneFn = decltype(&writeRelayOutput);
using WriteAllFn = decltype(&writeRelayOutputAll);
using ReadFn = decltype(&readRelayData);

// The directory holding the running test program, with a trailing backslash.
std::wstring programDirectory();

struct Library {
  HMODULE module = nullptr;
  OpenFn open = nullptr;
  CloseFn close = nullptr;
  WriteOneFn writeOne = nullptr;
  WriteAllFn writeAll = nullptr;
  ReadFn read = nullptr;

  // Loads the DLL at `path` and resolves all five functions; false if any step failed.
  bool load(const std::wstring& path);
  // FreeLibrary; true when it succeeded.
  bool unload();
};

}  // namespace library_under_test
