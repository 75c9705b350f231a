// Loading the library at run time: the real one by default, the simulated one for --simulate.
// One file per operating system holds the loading (library_loader_linux.cpp: dlopen of
// libmirdane.so.N / libmirdane-sim.so.N; library_loader_windows.cpp: LoadLibraryW of mirdane.dll /
// mirdane-sim.dll). Each looks beside the program first; on Linux then in ../lib from there and
// where the system looks.
#pragma once

#include <stdexcept>
#include <string>

#include "common/board_library.h"

namespace mirdane::common {

// The library could not be loaded, or lacks a function; what() says which and why.
class LibraryLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LoadedLibrary {
 public:
  // Loads the simulated library when `simulated`, else the real one. Throws LibraryLoadError.
  explicit LoadedLibrary(bool simulated);
  // Unloads it: its unload closes any board still open.
  ~LoadedLibrary();
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  const BoardLibrary& functions() const { return functions_; }

  // The file loaded, as a full path; "" when the system does not say.
  const std::string& location() const { return location_; }
  // The library's version, e.g. "1.0.0", from the file itself: on Linux the real file's name
  // behind the soname link (libmirdane.so.1.0.0), on Windows the DLL's version resource. ""
  // when the file does not carry one.
  const std::string& version() const { return version_; }

  // The library's file name as the program looks for it, e.g. "libmirdane.so.1".
  static std::string fileName(bool simulated);

 private:
  void* module_ = nullptr;
  BoardLibrary functions_;
  std::string location_;
  std::string version_;
};

}  // namespace mirdane::common
