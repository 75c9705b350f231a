// Several host threads on several boards at once, with boards that take real time to answer.
// Run under ThreadSanitizer by scripts/test.sh (label "stress").
#include <atomic>
#include <chrono>
#include <thread>

#include "sim_fixture.h"

namespace mirdane::test {
namespace {

using StressTest = SimTest;

TEST_F(StressTest, ThreadsOnAllTenBoards) {
  sim::BoardBehaviour slow;
  slow.delayMicroseconds = 50;
  for (int s = 0; s < 2; ++s) {
    for (int b = 1; b <= 5; ++b) plug(s, b, slow);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 20; ++t) {
    threads.emplace_back([t, &failures] {
      const int series = t % 2;
      const int board = (t / 2) % 5 + 1;
      const int outputs = series == 0 ? 5 : 9;
      for (int round = 0; round < 20; ++round) {
        // Two threads share each board: both may open it; the handle is the same for both.
        const MirdaneHandle h = openMirdane(nullptr, series, board);
        if (h == nullptr) {
          ++failures;
          continue;
        }
        std::uint8_t buffer[9];
        if (writeRelayOutput(h, series, board, round % outputs + 1, 1) != 0) ++failures;
        if (readRelayData(h, series, board, buffer, outputs) != 0) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(consistent());
  EXPECT_EQ(sim::openChannelCount(), 10);
  for (int s = 0; s < 2; ++s) {
    for (int b = 1; b <= 5; ++b) EXPECT_EQ(closeMirdane(slot(s, b).channel.handle, s, b), 0);
  }
}

// A command on a slow board X is under way and an open of X waits for it. An open of another
// board Y must not wait behind them: it returns while X's command is still running.
TEST_F(StressTest, OpenOfOneBoardDoesNotWaitForACommandOnAnother) {
  const std::u16string slowPath = plug(0, 1);
  plug(0, 2);
  const MirdaneHandle x = openMirdane(nullptr, 0, 1);
  ASSERT_NE(x, nullptr);
  sim::BoardBehaviour slow;
  slow.delayMicroseconds = 400'000;  // each write and read of X takes 0.4 s of real time
  sim::setBehaviour(slowPath, slow);

  std::atomic<bool> commandDone{false};
  std::thread command([&] {
    EXPECT_EQ(writeRelayOutput(x, 0, 1, 1, 1), 0);
    commandDone = true;
  });
  // The command holds X's lock once its write has begun.
  while (callsStartingWith("writeReport " + sim::channelLabel(x)) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::thread openX([&] { EXPECT_EQ(openMirdane(nullptr, 0, 1), x); });
  // Give the open of X time to block on X's lock before Y is opened.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const MirdaneHandle y = openMirdane(nullptr, 0, 2);
  const bool commandStillRunning = !commandDone;
  EXPECT_NE(y, nullptr);
  EXPECT_TRUE(commandStillRunning) << "the open of board 2 waited for board 1's command";
  command.join();
  openX.join();
  EXPECT_TRUE(consistent());
}

// An open of a slow board Y is scanning, and an open of board X starts meanwhile. A command on X
// must not wait behind them: it returns while Y's probe is still running.
TEST_F(StressTest, CommandDoesNotWaitForAnotherBoardsScan) {
  const std::u16string slowPath = plug(0, 2);
  plug(0, 1);
  const MirdaneHandle x = openMirdane(nullptr, 0, 1);
  ASSERT_NE(x, nullptr);
  sim::BoardBehaviour slow;
  slow.delayMicroseconds = 400'000;  // each write and read of Y takes 0.4 s of real time
  sim::setBehaviour(slowPath, slow);

  std::atomic<bool> scanDone{false};
  std::thread openY([&] {
    EXPECT_NE(openMirdane(nullptr, 0, 2), nullptr);
    scanDone = true;
  });
  // Y's scan is under way once its probe channel is open; its write follows at once.
  while (callsStartingWith("openChannel " + text::toUtf8(slowPath)) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::thread openX([&] { EXPECT_EQ(openMirdane(nullptr, 0, 1), x); });
  // Give the open of X time to be under way (or blocked) before the command on X.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  EXPECT_EQ(writeRelayOutput(x, 0, 1, 1, 1), 0);
  const bool scanStillRunning = !scanDone;
  EXPECT_TRUE(scanStillRunning) << "the command on board 1 waited for board 2's scan";
  openX.join();
  openY.join();
  EXPECT_TRUE(consistent());
}

}  // namespace
}  // namespace mirdane::test
