// SIGINT and SIGTERM: the handler only records the signal and writes a byte into a pipe (both
// async-signal-safe); a wait polls that pipe, so it wakes whichever thread the signal reached.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "interruption.h"

namespace mirdane::cli {
namespace {

volatile std::sig_atomic_t gSignal = 0;
int gWake[2] = {-1, -1};  // read end, write end; both non-blocking
struct sigaction gPrevious[2];
constexpr int kSignals[2] = {SIGINT, SIGTERM};

extern "C" void onSignal(int signalNumber) {
  const int savedErrno = errno;
  gSignal = signalNumber;
  const char byte = 1;
  // A full pipe already wakes the wait: a failed write changes nothing.
  [[maybe_unused]] const ssize_t written = write(gWake[1], &byte, 1);
  errno = savedErrno;
}

}  // namespace

SignalInterruption::SignalInterruption() {
  if (pipe2(gWake, O_CLOEXEC | O_NONBLOCK) != 0) gWake[0] = gWake[1] = -1;
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // The library's own system calls carry on; poll() is never restarted, so a wait still wakes.
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 2; ++i) sigaction(kSignals[i], &action, &gPrevious[i]);
}

SignalInterruption::~SignalInterruption() {
  for (int i = 0; i < 2; ++i) sigaction(kSignals[i], &gPrevious[i], nullptr);
  for (int& end : gWake) {
    if (end >= 0) close(end);
    end = -1;
  }
}

bool SignalInterruption::wait(std::chrono::milliseconds duration) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + duration;
  while (gSignal == 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return true;
    pollfd wake{gWake[0], POLLIN, 0};
    const int ready = poll(&wake, gWake[0] >= 0 ? 1 : 0, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return gSignal == 0;
  }
  return false;
}

int SignalInterruption::exitStatus() const { return gSignal == 0 ? 0 : 128 + gSignal; }

}  // namespace mirdane::cli
