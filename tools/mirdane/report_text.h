// Text for what the program shows: output states, and the reports --trace prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mirdane::cli {

// "1=on 2=off ...": 0 reads as off and 1 as on; any other byte is the board's own and is shown in
// hex ("3=0x7f").
std::string statesText(const std::vector<std::uint8_t>& states);

// Every byte as two lower-case hex digits, separated by single spaces.
std::string hexBytes(const std::vector<std::uint8_t>& bytes);

// What a request asks for, from its command byte: "probe", "read state", "write all",
// "write one", or "unknown command" for anything else.
std::string requestName(const std::vector<std::uint8_t>& request);

}  // namespace mirdane::cli
