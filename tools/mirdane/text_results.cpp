// Results as text lines, each flushed as it is written: a script or a person watching a pulse sees
// the output go on when it does.
#include "action_results.h"
#include "argument_values.h"
#include "report_text.h"

namespace mirdane::cli {
namespace {

class TextResults : public ActionResults {
 public:
  TextResults(std::ostream& out, std::ostream& err) : ActionResults(err), out_(out) {}

  void boardListed(const ListedBoard& listed) override {
    out_ << "board " << addressText(listed.board) << "  " << outputsOf(listed.board.series)
         << " outputs";
    if (!listed.path.empty()) out_ << "  " << listed.path;
    out_ << std::endl;
  }
  void listEnded(int present) override {
    if (present == 0) {
      out_ << "no boards present" << std::endl;
    } else {
      out_ << present << (present == 1 ? " board" : " boards") << " present" << std::endl;
    }
  }
  void statesRead(const BoardAddress& board, const std::vector<std::uint8_t>& states) override {
    out_ << "board " << addressText(board) << " (" << states.size()
         << " outputs): " << statesText(states) << std::endl;
  }
  void outputSwitched(const Action& action, std::uint8_t state) override {
    out_ << "board " << addressText(action.board) << ": output " << action.output
         << (state != 0 ? " on" : " off") << std::endl;
  }
  void allSet(const Action& action) override {
    out_ << "board " << addressText(action.board) << ": " << statesText(action.values) << std::endl;
  }
  void pulseBegun(const Action& action) override {
    out_ << "board " << addressText(action.board) << ": output " << action.output << " on for "
         << durationText(action.duration) << std::endl;
  }
  void pulseEnded(const Action& action, bool interrupted) override {
    out_ << "board " << addressText(action.board) << ": output " << action.output << " off"
         << (interrupted ? " (interrupted)" : "") << std::endl;
  }
  void finished(bool /*ok*/) override {}

 private:
  std::ostream& out_;
};

}  // namespace

std::unique_ptr<ActionResults> textResults(std::ostream& out, std::ostream& err) {
  return std::make_unique<TextResults>(out, err);
}

}  // namespace mirdane::cli
