// Ctrl-C and Ctrl-Break: Windows runs the handler on a thread of its own, which records the
// interruption and sets an event that a wait watches.
#include <windows.h>

#include <atomic>

#include "interruption.h"

namespace mirdane::cli {
namespace {

constexpr int kCtrlCExitStatus = 130;  // as a POSIX shell reports SIGINT
std::atomic<int> gExitStatus{0};
HANDLE gWake = nullptr;

// The first cause keeps its status.
void endWith(int exitStatus) {
  int running = 0;
  gExitStatus.compare_exchange_strong(running, exitStatus);
  SetEvent(gWake);
}

BOOL WINAPI onControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  endWith(kCtrlCExitStatus);
  return TRUE;
}

}  // namespace

SignalInterruption::SignalInterruption() {
  gWake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(onControl, TRUE);
}

SignalInterruption::~SignalInterruption() {
  SetConsoleCtrlHandler(onControl, FALSE);
  CloseHandle(gWake);
  gWake = nullptr;
}

bool SignalInterruption::wait(std::chrono::milliseconds duration) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + duration;
  while (gExitStatus == 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return true;
    WaitForSingleObject(gWake, static_cast<DWORD>(left.count()));
  }
  return false;
}

int SignalInterruption::exitStatus() const { return gExitStatus; }

void SignalInterruption::end(int exitStatus) { endWith(exitStatus); }

}  // namespace mirdane::cli
