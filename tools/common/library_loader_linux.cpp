// Linux: dlopen of the library beside the program (found through /proc/self/exe) or in ../lib
// from there (an installed prefix, and the build tree: bin/mirdane and lib/), else by its name
// alone, which searches LD_LIBRARY_PATH and the system's folders. The program's own run path is
// not used: under a sanitizer dlopen is called from the sanitizer's runtime, whose run path it
// would search instead.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/library_loader.h"

namespace mirdane::common {
namespace {

// The folder holding the running program, with a trailing slash; "" when it cannot be told.
std::string programDirectory() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) return "";
  const std::string program(path, static_cast<std::size_t>(length));
  return program.substr(0, program.rfind('/') + 1);
}

}  // namespace

std::string LoadedLibrary::fileName(bool simulated) {
  return std::string(simulated ? "libmirdane-sim.so." : "libmirdane.so.") +
         MIRDANE_LIBRARY_SOVERSION;
}

LoadedLibrary::LoadedLibrary(bool simulated) {
  const std::string name = fileName(simulated);
  const std::string folder = programDirectory();
  // The first of these that exists is the one loaded; a broken one is reported, not passed over.
  std::string chosen = name;
  for (const std::string& candidate : {folder + name, folder + "../lib/" + name}) {
    if (!folder.empty() && access(candidate.c_str(), F_OK) == 0) {
      chosen = candidate;
      break;
    }
  }
  module_ = dlopen(chosen.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module_ == nullptr) throw LibraryLoadError("cannot load " + name + ": " + dlerror());
  const std::string missing = resolveBoardLibrary(
      [this](const char* symbol) { return dlsym(module_, symbol); }, simulated, functions_);
  if (!missing.empty()) {
    dlclose(module_);
    throw LibraryLoadError(name + " has no function " + missing);
  }
}

LoadedLibrary::~LoadedLibrary() { dlclose(module_); }

}  // namespace mirdane::common
