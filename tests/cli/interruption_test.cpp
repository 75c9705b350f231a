// The program's own interruption: a signal wakes a pulse's wait early and sets the exit status.
#include "interruption.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace mirdane::cli {
namespace {

using std::chrono::milliseconds;

TEST(SignalInterruption, AWaitRunsItsTimeWhenNothingArrives) {
  SignalInterruption interruption;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(interruption.wait(milliseconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(20));
  EXPECT_EQ(interruption.exitStatus(), 0);
}

#if !defined(_WIN32)
// Each case runs in a child process: the signal's mark stays for the rest of a process.
TEST(SignalInterruption, ASignalFromAnotherThreadWakesTheWait) {
  const struct {
    int signal;
    int status;
  } cases[] = {{SIGHUP, 129}, {SIGINT, 130}, {SIGQUIT, 131}, {SIGPIPE, 141}, {SIGTERM, 143}};
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          SignalInterruption interruption;
          std::thread sender([&] {
            std::this_thread::sleep_for(milliseconds(50));
            kill(getpid(), c.signal);
          });
          // An hour: the test ends only if the signal wakes the wait.
          const bool waited = interruption.wait(std::chrono::minutes(60));
          sender.join();
          std::_Exit(!waited && interruption.exitStatus() == c.status ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.signal;
  }
}

TEST(SignalInterruption, ASignalBeforeTheWaitEndsItAtOnce) {
  EXPECT_EXIT(
      {
        SignalInterruption interruption;
        raise(SIGINT);
        std::_Exit(!interruption.wait(std::chrono::minutes(60)) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SignalInterruption, TheSignalsAreHandedBackAfterwards) {
  for (const int signalNumber : {SIGHUP, SIGPIPE, SIGTERM}) {
    EXPECT_EXIT(
        {
          { SignalInterruption interruption; }
          raise(signalNumber);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(signalNumber), "")
        << signalNumber;
  }
}

// Started under nohup: the hang-up the starter ignores does not end the run.
TEST(SignalInterruption, ASignalIgnoredAtTheStartStaysIgnored) {
  EXPECT_EXIT(
      {
        signal(SIGHUP, SIG_IGN);
        SignalInterruption interruption;
        raise(SIGHUP);
        const bool waited = interruption.wait(milliseconds(1));
        std::_Exit(waited && interruption.exitStatus() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The program's own end (a failed write) and a signal: whichever came first gives the status.
TEST(SignalInterruption, TheFirstCauseGivesTheStatus) {
  EXPECT_EXIT(
      {
        SignalInterruption interruption;
        interruption.end(3);
        raise(SIGINT);
        std::_Exit(
            !interruption.wait(std::chrono::minutes(60)) && interruption.exitStatus() == 3 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        SignalInterruption interruption;
        raise(SIGPIPE);
        interruption.end(3);
        std::_Exit(!interruption.wait(std::chrono::minutes(60)) &&
                           interruption.exitStatus() == 128 + SIGPIPE
                       ? 0
                       : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace mirdane::cli
