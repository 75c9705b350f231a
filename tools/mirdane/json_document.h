// The program's JSON documents, written with nlohmann-json: fields in the order they are added,
// on one line.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace mirdane::cli {

using Json = nlohmann::ordered_json;

// `document` on one line. Text that is not UTF-8 (a path can hold any bytes) is shown with
// U+FFFD in its place: the document stays readable JSON.
inline std::string oneLine(const Json& document) {
  return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace mirdane::cli
