// --version in both programs: the version of the library a program loads, read from the loaded
// file (the five functions do not tell it), beside the program's own.
#pragma once

#include <string>

namespace mirdane::common {

struct LibraryVersion {
  std::string version;    // "" when the file does not say
  std::string location;   // "" when the system does not say
  std::string loadError;  // why none could be loaded; "" when one was
};

// Loads the simulated library when `simulated`, else the real one, and unloads it again.
LibraryVersion libraryVersion(bool simulated);

// "library 1.0.0 (/usr/lib/libmirdane.so.1.0.0)\n", or why none could be loaded.
std::string libraryVersionLine(const LibraryVersion& library);

}  // namespace mirdane::common
