// Results as one JSON document, written when the run ends (the README describes its fields).
#include "action_results.h"
#include "argument_values.h"
#include "json_document.h"

namespace mirdane::cli {

namespace {

// The board's address, its two numbers and its output count, added to `entry`.
void addBoardFields(Json& entry, const BoardAddress& board) {
  entry["board"] = addressText(board);
  entry["series"] = board.series;
  entry["number"] = board.boardNumber;
  entry["outputs"] = outputsOf(board.series);
}

// The start of an action's entry about one board; the caller adds its own fields.
Json entryFor(const char* action, const BoardAddress& board) {
  Json entry = Json::object();
  entry["action"] = action;
  addBoardFields(entry, board);
  return entry;
}

class JsonResults : public ActionResults {
 public:
  JsonResults(std::ostream& out, std::ostream& err) : ActionResults(err), out_(out) {}

  void boardListed(const ListedBoard& listed) override {
    Json board = Json::object();
    addBoardFields(board, listed.board);
    board["path"] = listed.path.empty() ? Json(nullptr) : Json(listed.path);
    listed_.push_back(std::move(board));
  }
  void listEnded(int present) override {
    Json entry = Json::object();
    entry["action"] = "list";
    entry["present"] = present;
    entry["boards"] = std::move(listed_);
    entries_.push_back(std::move(entry));
    listed_ = Json::array();
  }
  void statesRead(const BoardAddress& board, const std::vector<std::uint8_t>& states) override {
    Json entry = entryFor("get", board);
    entry["states"] = states;
    entries_.push_back(std::move(entry));
  }
  void outputSwitched(const Action& action, std::uint8_t state) override {
    Json entry = entryFor(action.kind == ActionKind::kToggle ? "toggle" : "set", action.board);
    entry["output"] = action.output;
    entry["state"] = state;
    entries_.push_back(std::move(entry));
  }
  void allSet(const Action& action) override {
    Json entry = entryFor("set-all", action.board);
    entry["states"] = action.values;
    entries_.push_back(std::move(entry));
  }
  void pulseBegun(const Action& /*action*/) override {}
  void pulseEnded(const Action& action, bool interrupted) override {
    Json entry = entryFor("pulse", action.board);
    entry["output"] = action.output;
    entry["milliseconds"] = action.duration.count();
    entry["interrupted"] = interrupted;
    entries_.push_back(std::move(entry));
  }
  void finished(int exitStatus) override {
    Json document = Json::object();
    document["ok"] = exitStatus == 0;
    document["status"] = exitStatus;
    document["actions"] = entries_;
    if (exitStatus != 0 && !error_.empty()) document["error"] = error_;
    out_ << oneLine(document) << std::endl;
  }

 protected:
  void failureRecorded(const std::string& message) override {
    if (error_.empty()) error_ = message;
  }

 private:
  std::ostream& out_;
  Json entries_ = Json::array();  // the actions' entries so far
  Json listed_ = Json::array();   // the boards of the list in progress
  std::string error_;             // the first failure
};

}  // namespace

std::unique_ptr<ActionResults> jsonResults(std::ostream& out, std::ostream& err) {
  return std::make_unique<JsonResults>(out, err);
}

}  // namespace mirdane::cli
