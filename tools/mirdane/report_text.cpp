/*
 * Turns raw bytes into the words and hex digits shown to a person; the functions keep no state,
 * and empty input gives empty text or, for a request, "unknown command".
 */
#include "report_text.h"

#include "board/board_report.h"

namespace mirdane::cli {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The high half comes first: 0xa5 gives index 10, 'a', then index 5, '5'.
std::string hexByte(std::uint8_t byte) { return {kHexDigits[byte >> 4], kHexDigits[byte & 0x0f]}; }

}  // namespace

std::string statesText(const std::vector<std::uint8_t>& states) {
  std::string text;
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (i > 0) text += ' ';
    // Outputs count from 1 while the vector counts from 0: {1, 0, 0x7f} becomes "1=on 2=off
    // 3=0x7f".
    text += std::to_string(i + 1) + '=';
    if (states[i] == 0) {
      text += "off";
    } else if (states[i] == 1) {
      text += "on";
    } else {
      text += "0x" + hexByte(states[i]);
    }
  }
  return text;
}

std::string hexBytes(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += ' ';
    text += hexByte(bytes[i]);
  }
  return text;
}

std::string requestName(const std::vector<std::uint8_t>& request) {
  // Bytes 1 and 2 are read below, so a shorter request is turned away before any indexing.
  if (request.size() < 3) return "unknown command";
  switch (request[1]) {
    case CMD_READ_STATE:
      // The probe and the state read share a command; only the read names the output count.
      return request[2] == kFiller ? "probe" : "read state";
    case CMD_WRITE_ALL:
      return "write all";
    case CMD_WRITE_ONE:
      return "write one";
    default:
      return "unknown command";
  }
}

}  // namespace mirdane::cli
