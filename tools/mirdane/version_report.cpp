#include "version_report.h"

#include <optional>
#include <string>

#include "action_results.h"
#include "common/library_loader.h"

namespace mirdane::cli {
namespace {

struct LibraryVersion {
  std::string version;    // "" when the file does not say
  std::string location;   // "" when the system does not say
  std::string loadError;  // why none could be loaded; "" when one was
};

LibraryVersion libraryVersion(bool simulated) {
  try {
    const common::LoadedLibrary library(simulated);
    return {library.version(), library.location(), ""};
  } catch (const common::LibraryLoadError& e) {
    return {"", "", e.what()};
  }
}

std::string jsonOrNull(const std::string& text) { return text.empty() ? "null" : jsonString(text); }

}  // namespace

void showVersion(bool simulated, bool json, std::ostream& out) {
  const LibraryVersion library = libraryVersion(simulated);
  if (json) {
    out << "{\"ok\":true,\"status\":0,\"version\":" << jsonString(MIRDANE_VERSION_TEXT)
        << ",\"library\":";
    if (library.loadError.empty()) {
      out << "{\"version\":" << jsonOrNull(library.version)
          << ",\"path\":" << jsonOrNull(library.location) << '}';
    } else {
      out << "null,\"libraryError\":" << jsonString(library.loadError);
    }
    out << '}' << std::endl;
    return;
  }
  out << "mirdane " << MIRDANE_VERSION_TEXT << '\n';
  if (!library.loadError.empty()) {
    out << "library: none could be loaded (" << library.loadError << ")" << std::endl;
    return;
  }
  out << "library " << (library.version.empty() ? "version unknown" : library.version);
  if (!library.location.empty()) out << " (" << library.location << ")";
  out << std::endl;
}

}  // namespace mirdane::cli
