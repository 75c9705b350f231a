// Linux: dlopen of the library beside the program (found through /proc/self/exe), else by its
// name alone, which searches the program's run path, LD_LIBRARY_PATH and the system's folders.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "library_loader.h"

namespace mirdane::cli {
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
  const std::string beside = programDirectory() + name;
  std::string reason;
  if (access(beside.c_str(), F_OK) == 0) {
    module_ = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module_ == nullptr) reason = dlerror();
  } else {
    module_ = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module_ == nullptr) reason = dlerror();
  }
  if (module_ == nullptr) throw LibraryLoadError("cannot load " + name + ": " + reason);
  const std::string missing = resolveBoardLibrary(
      [this](const char* symbol) { return dlsym(module_, symbol); }, simulated, functions_);
  if (!missing.empty()) {
    dlclose(module_);
    throw LibraryLoadError(name + " has no function " + missing);
  }
}

LoadedLibrary::~LoadedLibrary() { dlclose(module_); }

}  // namespace mirdane::cli
