// libFuzzer target for the MQTT bridge's reading of a command: the first input byte is the
// topic's length, the topic follows, the rest is the payload. parseCommand must never throw; a
// refusal has its code and a reason that makes an error report (valid JSON as the bridge writes
// it, and without any replacement when the topic and payload were valid UTF-8, as a broker
// passes topics); an accepted command names a board in range and exactly the output, the state,
// the states or the milliseconds the topic and the payload say, read here independently.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "mqtt_topics.h"

namespace {

using namespace mirdane::daemon;
using nlohmann::json;

// This must stay the prefix built from the first two names given to MqttTopics in
// LLVMFuzzerTestOneInput. If the two differ, correctly accepted commands are reported as not under
// the node's topics.
constexpr const char* kBase = "mirdane/bench1/";

// Abort is what makes libFuzzer count the input as a find. Because this does not return, the
// checks below can dereference an optional right after testing it.
[[noreturn]] void fail(const std::string& what, const std::string& topic,
                       const std::string& payload) {
  // The texts are printed as C strings, so a topic or payload holding a zero byte is shown only up
  // to that byte.
  std::fprintf(stderr, "mirdane_fuzz_commands: %s\n  topic: %s\n  payload: %s\n", what.c_str(),
               topic.c_str(), payload.substr(0, 200).c_str());
  std::fflush(stderr);
  std::abort();
}

// Decodes each sequence to its code point, so that overlong forms and surrogates are refused as
// well as broken bytes. Empty text is valid. For E2 82 AC the lead byte gives 2, the next makes it
// 0x82 and the last 0x20AC, which passes.
bool validUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t value = 0;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
      value = byte & 0x1Fu;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
      value = byte & 0x0Fu;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
      value = byte & 0x07u;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop reads its
    // continuation bytes.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = value << 6 | (next & 0x3Fu);
    }
    // The lead byte alone does not rule these out: E0 80 80 decodes to 0, which is overlong, ED A0
    // 80 to the surrogate 0xD800, and F4 90 80 80 to 0x110000, past the last code point.
    if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
        (value >= 0xD800 && value <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// Splits at every slash and keeps empty levels: "1_2//set" gives three parts, the middle one
// empty. The result has at least one part even for empty text, so parts[0] can be read without a
// check.
std::vector<std::string> levels(const std::string& text) {
  std::vector<std::string> parts(1);
  for (const char c : text) {
    if (c == '/') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

// A decimal whole number, optionally negative, saturated at the ends of long long.
std::optional<long long> whole(const std::string& text) {
  const bool negative = !text.empty() && text[0] == '-';
  // Empty text and a lone minus sign have no digits and are not numbers.
  if (text.size() == (negative ? 1u : 0u)) return std::nullopt;
  long long value = 0;
  bool saturated = false;
  for (std::size_t i = negative ? 1 : 0; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const int digit = text[i] - '0';
    // Tests before multiplying, so the signed value cannot overflow. With 922337203685477580 read
    // so far, a next digit 7 still fits and gives LLONG_MAX, while 8 saturates. The loop goes on
    // after that, so a later non-digit still makes the text no number.
    if (!saturated && (value > (LLONG_MAX - digit) / 10)) saturated = true;
    if (!saturated) value = value * 10 + digit;
  }
  if (saturated) return negative ? LLONG_MIN : LLONG_MAX;
  return negative ? -value : value;
}

std::string trimmed(const std::string& text) {
  const char* space = " \t\r\n";
  const std::size_t first = text.find_first_not_of(space);
  // Text of nothing but white space has no first character to keep; past this line the last one is
  // sure to exist.
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Changes ASCII letters only, independent of the locale, and leaves the bytes of multi-byte
// characters alone.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The state a word names, as the front ends take state words.
std::optional<bool> stateWord(const std::string& text) {
  const std::string word = upper(trimmed(text));
  if (word == "ON" || word == "TRUE" || word == "1") return true;
  if (word == "OFF" || word == "FALSE" || word == "0") return false;
  return std::nullopt;
}

void checkAccepted(const ParsedCommand& parsed, const std::string& topic,
                   const std::string& payload) {
  // Ends in fail and so does not return; each check below relies on the ones before it having
  // held.
  auto bad = [&](const std::string& what) { fail("accepted, but " + what, topic, payload); };
  if (!parsed.board) bad("no board");
  const BoardAddress board = *parsed.board;
  if (board.series < 0 || board.series > 1 || board.boardNumber < 1 || board.boardNumber > 5) {
    bad("board " + std::to_string(board.series) + ":" + std::to_string(board.boardNumber));
  }
  if (!parsed.code.empty()) bad("with the code " + parsed.code);
  if (payload.size() > kMaxCommandPayload) bad("a payload over the limit");
  if (topic.rfind(kBase, 0) != 0) bad("not under the node's topics");
  // The prefix was checked just above, so the cut falls inside the topic or at its end.
  const std::vector<std::string> parts = levels(topic.substr(std::string(kBase).size()));
  const std::string& level = parts[0];
  // Rebuilding the level from the parsed board compares both digits at once: board 0:3 must have
  // come from "0_3" and no other spelling.
  if (level.size() != 3 || level[1] != '_' ||
      std::to_string(board.series) + "_" + std::to_string(board.boardNumber) != level) {
    bad("the board does not match the topic's " + level);
  }
  const Command& command = *parsed.command;
  if (parts.size() == 2 && parts[1] == "set") {
    if (command.kind != Command::Kind::setAll) bad("not a write of all outputs");
    // With exceptions turned off, a broken payload comes back as a discarded value, which the next
    // line reports.
    const json body = json::parse(payload, nullptr, false);
    if (body.is_discarded() || !body.is_object()) bad("the payload is not a JSON object");
    const auto states = body.find("states");
    if (states == body.end() || !states->is_array()) bad("without a states array");
    // Equal sizes here keep command.states[i] within bounds in the loop.
    if (states->size() != command.states.size()) bad("another number of states");
    for (std::size_t i = 0; i < states->size(); ++i) {
      const json& state = (*states)[i];
      // Stays empty for null, fractions, arrays, objects and strings that are no state word, so
      // accepting one of those is a find.
      std::optional<long long> wanted;
      if (state.is_boolean()) {
        wanted = state.get<bool>() ? 1 : 0;
      } else if (state.is_number_unsigned()) {
        const auto value = state.get<std::uint64_t>();
        wanted = value > static_cast<std::uint64_t>(LLONG_MAX) ? LLONG_MAX
                                                               : static_cast<long long>(value);
      } else if (state.is_number_integer()) {
        wanted = state.get<long long>();
      } else if (state.is_string()) {
        if (const auto on = stateWord(state.get<std::string>())) wanted = *on ? 1 : 0;
      }
      if (!wanted || *wanted != command.states[i]) {
        bad("states[" + std::to_string(i) + "] is " + std::to_string(command.states[i]) + " for " +
            state.dump(-1, ' ', false, json::error_handler_t::replace));
      }
    }
    return;
  }
  if (parts.size() != 3) bad("not a command topic");
  // The level is not trimmed, unlike the payload, so a space in it makes it no number.
  const std::optional<long long> output = whole(parts[1]);
  if (!output) bad("the output level '" + parts[1] + "' is not a number");
  if (parts[2] == "pulse") {
    if (command.kind != Command::Kind::pulse) bad("not a pulse");
    if (command.output != *output) bad("output " + std::to_string(command.output));
    const std::optional<long long> ms = whole(trimmed(payload));
    if (!ms || *ms != command.milliseconds) bad("ms " + std::to_string(command.milliseconds));
    return;
  }
  if (parts[2] != "set") bad("not a command topic");
  if (command.output != *output) bad("output " + std::to_string(command.output));
  // Tested before the state words, since stateWord does not know TOGGLE and would have it
  // reported.
  if (upper(trimmed(payload)) == "TOGGLE") {
    if (command.kind != Command::Kind::toggle) bad("TOGGLE is not a toggle");
    return;
  }
  const std::optional<bool> on = stateWord(payload);
  if (!on) bad("the payload is no state word");
  if (command.kind != Command::Kind::setOne || command.on != *on) bad("another state");
}

void checkRefused(const ParsedCommand& parsed, const std::string& topic,
                  const std::string& payload) {
  static const std::vector<std::string> codes = {"invalid_value", "no_such_board", "unknown_topic",
                                                 "no_such_output"};
  if (std::find(codes.begin(), codes.end(), parsed.code) == codes.end()) {
    fail("refused with the code '" + parsed.code + "'", topic, payload);
  }
  if (parsed.reason.empty()) fail("refused without a reason", topic, payload);
  // A refusal need not name a board, but one it names must be in range.
  if (parsed.board) {
    const BoardAddress board = *parsed.board;
    if (board.series < 0 || board.series > 1 || board.boardNumber < 1 || board.boardNumber > 5) {
      fail("refused naming board " + std::to_string(board.series) + ":" +
               std::to_string(board.boardNumber),
           topic, payload);
    }
  }
  // The error report as the bridge writes it, with invalid text replaced.
  const json report = {{"topic", topic}, {"code", parsed.code}, {"reason", parsed.reason}};
  // A strict dump throws on invalid UTF-8, which a fuzzed topic may well contain; replacing lets
  // the report be written.
  const std::string written = report.dump(-1, ' ', false, json::error_handler_t::replace);
  if (!json::accept(written)) fail("an error report that is not JSON: " + written, topic, payload);
  // Valid text in, valid text out: nothing needs replacing.
  if (validUtf8(topic) && validUtf8(payload)) {
    try {
      (void)json(parsed.reason).dump();
    } catch (const json::exception& error) {
      fail(std::string("the reason is not valid UTF-8: ") + error.what(), topic, payload);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no topic length to read.
  if (size == 0) return 0;
  // Built once and shared by all inputs.
  static const MqttTopics topics("mirdane", "bench1", "homeassistant");
  // Clamped to the bytes that follow: in an input of 10 bytes, a first byte of 3 leaves 6 for the
  // payload, while 200 makes all 9 the topic and the payload empty.
  const std::size_t topicLength = std::min<std::size_t>(data[0], size - 1);
  const std::string topic(reinterpret_cast<const char*>(data) + 1, topicLength);
  const std::string payload(reinterpret_cast<const char*>(data) + 1 + topicLength,
                            size - 1 - topicLength);
  ParsedCommand parsed;
  try {
    parsed = parseCommand(topics, topic, payload);
  } catch (const std::exception& error) {
    fail(std::string("parseCommand threw: ") + error.what(), topic, payload);
  } catch (...) {
    fail("parseCommand threw something", topic, payload);
  }
  // The presence of a command alone decides which set of rules applies.
  if (parsed.command) {
    checkAccepted(parsed, topic, payload);
  } else {
    checkRefused(parsed, topic, payload);
  }
  return 0;
}
