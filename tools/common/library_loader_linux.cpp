// Linux: dlopen of the library beside the program (found through /proc/self/exe) or in ../lib
// from there (an installed prefix, and the build tree: bin/mirdane and lib/), else by its name
// alone, which searches LD_LIBRARY_PATH and the system's folders. The program's own run path is
// not used: under a sanitizer dlopen is called from the sanitizer's runtime, whose run path it
// would search instead.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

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

// The real file behind the path the library was loaded from (the soname is a link to it).
std::string realFileOf(void* module) {
  link_map* map = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) {
    return "";
  }
  char* resolved = realpath(map->l_name, nullptr);
  if (resolved == nullptr) return "";
  const std::string file = resolved;
  std::free(resolved);
  return file;
}

// "1.0.0" from ".../libmirdane.so.1.0.0", given the name's start "libmirdane.so."; "" when the
// file is not named so.
std::string versionInName(const std::string& file, const std::string& start) {
  const std::string name = file.substr(file.rfind('/') + 1);
  if (name.rfind(start, 0) != 0 || name.size() == start.size()) return "";
  const std::string version = name.substr(start.size());
  // A name ending at the major number ("libmirdane.so.1" copied in place of the link) does not
  // say which version it is.
  if (version.find_first_not_of("0123456789.") != std::string::npos ||
      version.find('.') == std::string::npos) {
    return "";
  }
  return version;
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
  location_ = realFileOf(module_);
  version_ = versionInName(location_, name.substr(0, name.rfind('.') + 1));
}

LoadedLibrary::~LoadedLibrary() { dlclose(module_); }

}  // namespace mirdane::common
