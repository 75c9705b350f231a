// Ctrl-C and its kin, so a run can end tidily: a pulse's wait wakes early, its output is switched
// off, no further action runs, and the program exits with 128 + the signal's number.
#pragma once

#include <chrono>

namespace mirdane::cli {

class Interruption {
 public:
  virtual ~Interruption() = default;
  // Waits `duration`, or until an interruption arrives. False when interrupted.
  virtual bool wait(std::chrono::milliseconds duration) = 0;
  // 0 while no interruption arrived; then the exit status it asks for.
  virtual int exitStatus() const = 0;
};

// The process's own: from its making, SIGINT (exit 130) and SIGTERM (143) on Linux, Ctrl-C and
// Ctrl-Break (130) on Windows, are caught instead of ending the program. At most one per process.
// interruption_posix.cpp and interruption_windows.cpp hold the two.
class SignalInterruption : public Interruption {
 public:
  SignalInterruption();
  ~SignalInterruption() override;
  SignalInterruption(const SignalInterruption&) = delete;
  SignalInterruption& operator=(const SignalInterruption&) = delete;
  bool wait(std::chrono::milliseconds duration) override;
  int exitStatus() const override;
};

}  // namespace mirdane::cli
