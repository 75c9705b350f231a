/*
 * Loads the library just long enough to read its version and path, then words that result, or the
 * load failure, as one line.
 */
#include "common/library_version.h"

#include "common/library_loader.h"

namespace mirdane::common {

LibraryVersion libraryVersion(bool simulated) {
  try {
    const LoadedLibrary library(simulated);
    // The strings are copied into the result before `library` is destroyed and unloads the file.
    return {library.version(), library.location(), ""};
  } catch (const LibraryLoadError& e) {
    return {"", "", e.what()};
  }
}

std::string libraryVersionLine(const LibraryVersion& library) {
  if (!library.loadError.empty()) {
    return "library: none could be loaded (" + library.loadError + ")\n";
  }
  // An empty version with a known path gives "library version unknown (PATH)".
  std::string line = "library " + (library.version.empty() ? "version unknown" : library.version);
  if (!library.location.empty()) line += " (" + library.location + ")";
  return line + "\n";
}

}  // namespace mirdane::common
