// What ends a run early but tidily: a pulse's wait wakes at once, its output is switched off, no
// further action runs, and the program exits with the status the cause asks for.
#pragma once

#include <chrono>

namespace mirdane::cli {

class Interruption {
 public:
  virtual ~Interruption() = default;
  // Waits `duration`, or until the run is to end. False when it is.
  virtual bool wait(std::chrono::milliseconds duration) = 0;
  // 0 while the run may go on; then the exit status its end asks for.
  virtual int exitStatus() const = 0;
  // The program itself ends the run (standard output could not be written). The first cause
  // keeps its status.
  virtual void end(int exitStatus) = 0;
};

// The process's own: from its making, on Linux SIGHUP, SIGINT, SIGQUIT, SIGPIPE and SIGTERM (exit
// 128 + the signal's number; a signal the program was started with ignored stays ignored), on
// Windows Ctrl-C and Ctrl-Break (130), are caught instead of ending the program. At most one per
// process. interruption_posix.cpp and interruption_windows.cpp hold the two.
class SignalInterruption : public Interruption {
 public:
  SignalInterruption();
  ~SignalInterruption() override;
  SignalInterruption(const SignalInterruption&) = delete;
  SignalInterruption& operator=(const SignalInterruption&) = delete;
  bool wait(std::chrono::milliseconds duration) override;
  int exitStatus() const override;
  void end(int exitStatus) override;
};

}  // namespace mirdane::cli
