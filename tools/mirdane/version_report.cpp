/*
 * Tells the program's version and the library's, and treats a library that cannot be loaded as
 * something to report, not as a failure: the JSON document then still has ok true and status 0.
 */
#include "version_report.h"

#include <optional>
#include <string>

#include "common/library_version.h"
#include "json_document.h"

namespace mirdane::cli {
namespace {

// An empty version or location becomes null, so a reader of the document has one test for a
// missing value.
Json textOrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

}  // namespace

void showVersion(bool simulated, bool json, std::ostream& out) {
  const common::LibraryVersion library = common::libraryVersion(simulated);
  if (json) {
    Json document = Json::object();
    document["ok"] = true;
    document["status"] = 0;
    document["version"] = MIRDANE_VERSION_TEXT;
    if (library.loadError.empty()) {
      document["library"] = {{"version", textOrNull(library.version)},
                             {"path", textOrNull(library.location)}};
    } else {
      // The key stays, as null, so both outcomes have a library field.
      document["library"] = nullptr;
      document["libraryError"] = library.loadError;
    }
    out << oneLine(document) << std::endl;
    return;
  }
  out << "mirdane " << MIRDANE_VERSION_TEXT << '\n'
      << common::libraryVersionLine(library) << std::flush;
}

}  // namespace mirdane::cli
