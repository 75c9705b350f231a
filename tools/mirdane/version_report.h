// --version: the program's own version and, separately, that of the library it loads, read from
// the loaded file (the five functions do not tell it).
#pragma once

#include <ostream>

namespace mirdane::cli {

// Loads the simulated library when `simulated`, else the real one, and writes both versions as
// two lines of text, or as one JSON document when `json`.
void showVersion(bool simulated, bool json, std::ostream& out);

}  // namespace mirdane::cli
