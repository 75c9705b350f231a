// Several host threads on several boards at once, with boards that take real time to answer.
// Run under ThreadSanitizer by scripts/test.sh (label "stress").
#include <atomic>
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
    for (int b = 1; b <= 5; ++b) EXPECT_EQ(closeMirdane(slot(s, b).handle, s, b), 0);
  }
}

}  // namespace
}  // namespace mirdane::test
