/*
 * Writes the program's version and that of the library it loads, as text or as one JSON document.
 * A library that cannot be loaded is not an error to the caller: libraryVersion turns the
 * exception into text, and showVersion reports it in place of the library's version.
 */
#include "version_report.h"

#include <optional>
#include <string>

#include "common/library_loader.h"
#include "json_document.h"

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

Json textOrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

}  // namespace

void showVersion(bool simulated, bool json, std::ostream& out) {
  const LibraryVersion library = libraryVersion(simulated);
  if (json) {
    Json document = Json::object();
    // These stay true and 0 even when no library could be loaded; that shows only in "library"
    // being null and in "libraryError".
    document["ok"] = true;
    document["status"] = 0;
    document["version"] = MIRDANE_VERSION_TEXT;
    if (library.loadError.empty()) {
      document["library"] = {{"version", textOrNull(library.version)},
                             {"path", textOrNull(library.location)}};
    } else {
      document["library"] = nullptr;
      document["libraryError"] = library.loadError;
    }
    out << oneLine(document) << std::endl;
    return;
  }
  // Not flushed here: the std::endl that closes the library line on either path below flushes both
  // lines.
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
