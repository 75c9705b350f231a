// Results as text lines, each flushed as it is written: a script or a person watching a pulse sees
// the output go on when it does.
#include "action_results.h"
#include "argument_values.h"
#include "report_text.h"
#include "standard_output.h"

namespace mirdane::cli {
namespace {

// Each event method but finished() writes one line to out_ and ends it through endLine(), so no
// partial line waits between events.
class TextResults : public ActionResults {
 public:
  TextResults(std::ostream& out, std::ostream& err, OutputCheck* check)
      : ActionResults(err), out_(out), check_(check) {}

  void boardListed(const ListedBoard& listed) override {
    out_ << "board " << addressText(listed.board) << "  " << outputsOf(listed.board.series)
         << " outputs";
    // The path is left out, with its two spaces, when it is empty; the line then ends after the
    // output count.
    if (!listed.path.empty()) out_ << "  " << listed.path;
    endLine();
  }
  void listEnded(int present) override {
    if (present == 0) {
      out_ << "no boards present";
    } else {
      // Zero was handled above, so this gives "1 board present" or, for 3, "3 boards present".
      out_ << present << (present == 1 ? " board" : " boards") << " present";
    }
    endLine();
  }
  void statesRead(const BoardAddress& board, const std::vector<std::uint8_t>& states) override {
    out_ << "board " << addressText(board) << " (" << states.size()
         << " outputs): " << statesText(states);
    endLine();
  }
  void outputSwitched(const Action& action, std::uint8_t state) override {
    out_ << "board " << addressText(action.board) << ": output " << action.output
         << (state != 0 ? " on" : " off");
    endLine();
  }
  void allSet(const Action& action) override {
    out_ << "board " << addressText(action.board) << ": " << statesText(action.values);
    endLine();
  }
  void pulseBegun(const Action& action) override {
    out_ << "board " << addressText(action.board) << ": output " << action.output << " on for "
         << durationText(action.duration);
    endLine();
  }
  void pulseEnded(const Action& action, bool interrupted) override {
    out_ << "board " << addressText(action.board) << ": output " << action.output << " off"
         << (interrupted ? " (interrupted)" : "");
    endLine();
  }
  // Nothing is left to write here: every line was already ended and flushed by the event that
  // produced it.
  void finished(int /*exitStatus*/) override {}

 private:
  // Ends the line, flushed, and checks that it was written.
  void endLine() {
    // The flush has to come before the check: a line still in the stream's buffer could fail to be
    // written after passed() had run.
    out_ << std::endl;
    if (check_ != nullptr) check_->passed();
  }

  std::ostream& out_;
  // May be null, and then lines are written without a check. It is not owned here.
  OutputCheck* check_;
};

}  // namespace

std::unique_ptr<ActionResults> textResults(std::ostream& out, std::ostream& err,
                                           OutputCheck* check) {
  return std::make_unique<TextResults>(out, err, check);
}

}  // namespace mirdane::cli
