// A shared build of the library loaded the way a host loads it (dlopen), its five functions
// looked up by name. Unloading runs the library's unload code, which closes every channel still
// open.
#pragma once

#include <dlfcn.h>

#include "mirdane.h"

namespace mirdane::test_support {

class LoadedLibrary {
 public:
  explicit LoadedLibrary(const char* path) : path_(path) {}
  ~LoadedLibrary() { unload(); }
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  // False when the file cannot be loaded or lacks one of the five (dlerror() says why).
  bool load() {
    module_ = dlopen(path_, RTLD_NOW | RTLD_LOCAL);
    if (module_ == nullptr) return false;
    return find(open, "openMirdane") && find(close, "closeMirdane") &&
           find(writeOne, "writeRelayOutput") && find(writeAll, "writeRelayOutputAll") &&
           find(read, "readRelayData");
  }
  bool unload() {
    const bool unloaded = module_ == nullptr || dlclose(module_) == 0;
    module_ = nullptr;
    return unloaded;
  }

  decltype(&openMirdane) open = nullptr;
  decltype(&closeMirdane) close = nullptr;
  decltype(&writeRelayOutput) writeOne = nullptr;
  decltype(&writeRelayOutputAll) writeAll = nullptr;
  decltype(&readRelayData) read = nullptr;

 private:
  template <typename Function>
  bool find(Function& function, const char* name) {
    function = reinterpret_cast<Function>(dlsym(module_, name));
    return function != nullptr;
  }

  const char* path_;
  void* module_ = nullptr;
};

}  // namespace mirdane::test_support
