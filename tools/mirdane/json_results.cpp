// Results as one JSON document, written when the run ends (the README describes its fields).
#include <cstdio>

#include "action_results.h"
#include "argument_values.h"

namespace mirdane::cli {

std::string jsonString(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      quoted += escaped;
    } else {
      quoted += c;  // UTF-8 passes through as it is
    }
  }
  return quoted + '"';
}

namespace {

std::string jsonNumbers(const std::vector<std::uint8_t>& values) {
  std::string list = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    list += (i == 0 ? "" : ",") + std::to_string(values[i]);
  }
  return list + ']';
}

// The board's address, its two numbers and its output count.
std::string boardFields(const BoardAddress& board) {
  return "\"board\":\"" + addressText(board) + "\",\"series\":" + std::to_string(board.series) +
         ",\"number\":" + std::to_string(board.boardNumber) +
         ",\"outputs\":" + std::to_string(outputsOf(board.series));
}

// The start of an action's entry about one board; the caller adds its own fields and the '}'.
std::string entryFor(const char* action, const BoardAddress& board) {
  return std::string("{\"action\":\"") + action + "\"," + boardFields(board);
}

class JsonResults : public ActionResults {
 public:
  JsonResults(std::ostream& out, std::ostream& err) : ActionResults(err), out_(out) {}

  void boardListed(const ListedBoard& listed) override {
    listed_ += (listed_.empty() ? "{" : ",{") + boardFields(listed.board) +
               ",\"path\":" + (listed.path.empty() ? "null" : jsonString(listed.path)) + '}';
  }
  void listEnded(int present) override {
    add("{\"action\":\"list\",\"present\":" + std::to_string(present) + ",\"boards\":[" + listed_ +
        "]}");
    listed_.clear();
  }
  void statesRead(const BoardAddress& board, const std::vector<std::uint8_t>& states) override {
    add(entryFor("get", board) + ",\"states\":" + jsonNumbers(states) + '}');
  }
  void outputSwitched(const Action& action, std::uint8_t state) override {
    add(entryFor(action.kind == ActionKind::kToggle ? "toggle" : "set", action.board) +
        ",\"output\":" + std::to_string(action.output) + ",\"state\":" + std::to_string(state) +
        '}');
  }
  void allSet(const Action& action) override {
    add(entryFor("set-all", action.board) + ",\"states\":" + jsonNumbers(action.values) + '}');
  }
  void pulseBegun(const Action& /*action*/) override {}
  void pulseEnded(const Action& action, bool interrupted) override {
    add(entryFor("pulse", action.board) + ",\"output\":" + std::to_string(action.output) +
        ",\"milliseconds\":" + std::to_string(action.duration.count()) +
        ",\"interrupted\":" + (interrupted ? "true" : "false") + '}');
  }
  void finished(int exitStatus) override {
    out_ << "{\"ok\":" << (exitStatus == 0 ? "true" : "false") << ",\"status\":" << exitStatus
         << ",\"actions\":[" << entries_ << ']';
    if (exitStatus != 0 && !error_.empty()) out_ << ",\"error\":" << jsonString(error_);
    out_ << '}' << std::endl;
  }

 protected:
  void failureRecorded(const std::string& message) override {
    if (error_.empty()) error_ = message;
  }

 private:
  void add(const std::string& entry) { entries_ += (entries_.empty() ? "" : ",") + entry; }

  std::ostream& out_;
  std::string entries_;  // the actions' entries so far, comma-separated
  std::string listed_;   // the boards of the list in progress
  std::string error_;    // the first failure
};

}  // namespace

std::unique_ptr<ActionResults> jsonResults(std::ostream& out, std::ostream& err) {
  return std::make_unique<JsonResults>(out, err);
}

}  // namespace mirdane::cli
