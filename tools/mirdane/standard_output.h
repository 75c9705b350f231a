// Standard output that cannot be written (a full disk, a reader that went away, a closed stdout)
// is an error the program tells on standard error and ends the run for (kExitOutputFailed).
#pragma once

#include <functional>
#include <ostream>

namespace mirdane::cli {

// On POSIX systems a standard stream the program was started without gets a read-only
// /dev/null: no file the program opens later (a board's node) takes its number and receives the
// program's output, and a write to it still fails. Nothing to do on Windows.
void holdClosedStandardStreams();

// Watches the program's output stream after its writes.
class OutputCheck {
 public:
  OutputCheck(std::ostream& out, std::ostream& err, std::function<void()> onFailure)
      : out_(out), err_(err), onFailure_(std::move(onFailure)) {}

  // False once `out` failed. The first time, says so on `err` with the system's reason (call it
  // right after the write) and calls onFailure.
  bool passed();

 private:
  std::ostream& out_;
  std::ostream& err_;
  std::function<void()> onFailure_;
  bool failed_ = false;
};

}  // namespace mirdane::cli
