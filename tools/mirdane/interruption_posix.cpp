// The signals that end a program and can be caught: the handler only records the first and writes
// a byte into a pipe (both async-signal-safe); a wait polls that pipe, so it wakes whichever
// thread the signal reached. SIGPIPE is among them: a reader that went away must not kill the
// program while a pulse holds an output on.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>

#include "interruption.h"

namespace mirdane::cli {
namespace {

constexpr int kSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM};
constexpr std::size_t kSignalCount = std::size(kSignals);
volatile std::sig_atomic_t gSignal = 0;  // the first caught
volatile std::sig_atomic_t gEnded = 0;   // the status end() asked for
int gWake[2] = {-1, -1};                 // read end, write end; both non-blocking
struct sigaction gPrevious[kSignalCount];

void wake() {
  const char byte = 1;
  // A full pipe already wakes the wait: a failed write changes nothing.
  [[maybe_unused]] const ssize_t written = write(gWake[1], &byte, 1);
}

extern "C" void onSignal(int signalNumber) {
  const int savedErrno = errno;
  if (gSignal == 0) gSignal = signalNumber;
  wake();
  errno = savedErrno;
}

bool ending() { return gSignal != 0 || gEnded != 0; }

}  // namespace

SignalInterruption::SignalInterruption() {
  if (pipe2(gWake, O_CLOEXEC | O_NONBLOCK) != 0) gWake[0] = gWake[1] = -1;
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (const int signalNumber : kSignals) sigaddset(&action.sa_mask, signalNumber);
  // The library's own system calls carry on; poll() is never restarted, so a wait still wakes.
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    sigaction(kSignals[i], nullptr, &gPrevious[i]);
    // Started under nohup, or in the background by a shell: the one who started it asked for that.
    if (gPrevious[i].sa_handler == SIG_IGN) continue;
    sigaction(kSignals[i], &action, nullptr);
  }
}

SignalInterruption::~SignalInterruption() {
  for (std::size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &gPrevious[i], nullptr);
  for (int& end : gWake) {
    if (end >= 0) close(end);
    end = -1;
  }
}

bool SignalInterruption::wait(std::chrono::milliseconds duration) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + duration;
  while (!ending()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return true;
    pollfd ready{gWake[0], POLLIN, 0};
    const int woken = poll(&ready, gWake[0] >= 0 ? 1 : 0, static_cast<int>(left.count()));
    if (woken < 0 && errno != EINTR) return !ending();
  }
  return false;
}

int SignalInterruption::exitStatus() const {
  // end() sets its status only while no signal has come, so whichever came first is told.
  if (gEnded != 0) return gEnded;
  return gSignal == 0 ? 0 : 128 + gSignal;
}

void SignalInterruption::end(int exitStatus) {
  if (!ending()) gEnded = exitStatus;
  wake();
}

}  // namespace mirdane::cli
