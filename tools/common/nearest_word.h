// "Did you mean": the known word nearest to a mistyped one, for both programs' refusals.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace mirdane::common {

// The number of single-letter edits (a swap of neighbours counts as one) from `a` to `b`.
std::size_t editDistance(const std::string& a, const std::string& b);

// The first of `known` nearest to `word`, when it is a typo or two away (one for a word shorter
// than three letters, where two edits would make anything near); "" when none is.
std::string nearestWord(const std::string& word, const std::vector<std::string>& known);

}  // namespace mirdane::common
