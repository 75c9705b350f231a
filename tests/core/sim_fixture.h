// The fixture every core test uses: a fresh simulated machine and a freshly loaded library for
// each test, and checks at the end that the slot table is consistent and that every channel and
// listing obtained was released exactly once.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "board/exchange.h"
#include "board/slot_table.h"
#include "library_checks.h"
#include "mirdane.h"
#include "platform/platform.h"
#include "platform/sim/sim_world.h"
#include "text/utf_conversion.h"

namespace mirdane::test {

using namespace checks;

using Bytes = std::vector<std::uint8_t>;

// A 65-byte report: 0xFF everywhere except the leading bytes given.
inline Bytes report(std::initializer_list<int> head) {
  Bytes bytes(kReportBytes, 0xFF);
  std::size_t i = 0;
  for (int b : head) bytes[i++] = static_cast<std::uint8_t>(b);
  return bytes;
}

inline void setPath(BoardSlot& slot, const std::u16string& path) {
  ASSERT_LT(path.size(), kTextUnits);
  std::memcpy(slot.devicePath, path.c_str(), (path.size() + 1) * sizeof(char16_t));
}

// The shared checks as gtest assertions.
inline ::testing::AssertionResult asAssertion(const std::string& problem) {
  if (problem.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << problem;
}

// handle is noChannel() exactly when isOpen is 0, every stored handle is a channel the simulator
// has open on the path its slot records, no other channel is open (probe channels never outlive a
// call), and no path is recorded twice.
inline ::testing::AssertionResult slotInvariantsHold() { return asAssertion(slotProblem()); }

// Every listing ended exactly once, no channel closed twice or unknown, and every channel either
// closed once or still open.
inline ::testing::AssertionResult releasedExactlyOnce() { return asAssertion(releaseProblem()); }

// Both checks, for use after every exported call of a test.
inline ::testing::AssertionResult consistent() { return asAssertion(stateProblem()); }

// Counts the lines of the call log that start with `prefix`.
inline int callsStartingWith(const std::string& prefix) {
  int n = 0;
  for (const auto& line : sim::callLog()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::reset();
    loadLibrary();
  }

  void TearDown() override {
    EXPECT_TRUE(slotInvariantsHold());
    // Every bounded wait the core asked for is its 1000 ms bound.
    for (std::uint32_t wait : sim::waitsRequested()) EXPECT_EQ(wait, kWaitBoundMilliseconds);
    detachProcess();
    EXPECT_EQ(sim::openChannelCount(), 0);
    EXPECT_TRUE(releasedExactlyOnce());
    const sim::Counters c = sim::counters();
    EXPECT_EQ(c.channelsOpened, c.channelsClosed);
    loadLibrary();  // detach resets nothing; leave no handle for a later detach to close
  }

  static BoardSlot& slot(int series, int board) { return slotAt(series, board); }

  // Adds a well-behaved demo board for (series, board) and returns its path.
  static std::u16string plug(int series, int board, sim::BoardBehaviour how = {}) {
    sim::addDemoBoard(series, board, how);
    return sim::demoBoardPath(series, board);
  }

  // A second board with the same hardware identifier as (series, board), at its own path.
  static std::u16string plugTwin(int series, int board, int outputs, const std::u16string& tag,
                                 sim::BoardBehaviour how = {}) {
    const std::u16string path = sim::demoBoardPath(series, board) + u"#" + tag;
    sim::addInterface({sim::boardHardwareIds(series, board), path});
    sim::addBoard(path, outputs, how);
    return path;
  }

  // Opens each of the ten boards, switches its output 1 on and closes it again: the slots (series
  // * 5 + board - 1) where all three succeed.
  static std::vector<int> workingBoards() {
    std::vector<int> working;
    for (int s = 0; s < kSeriesCount; ++s) {
      for (int b = 1; b <= kBoardsPerSeries; ++b) {
        const MirdaneHandle h = openMirdane(nullptr, s, b);
        if (h != nullptr && writeRelayOutput(h, s, b, 1, 1) == 0 && closeMirdane(h, s, b) == 0) {
          working.push_back(s * kBoardsPerSeries + b - 1);
        }
      }
    }
    return working;
  }

  // Runs `scenario` once cleanly, then again for every platform call that run made, on a fresh
  // machine with that call failing. `scenario` sets the machine up, makes its exported calls and
  // returns their results (0 or -1; a handle counts as 0, NULL as -1). With a call failing, each
  // result is the clean run's or -1, the slot table stays consistent, the same boards work
  // afterwards as after the clean run, and everything obtained is released exactly once.
  template <typename Scenario>
  static void failEachCallInTurn(Scenario scenario) {
    sim::reset();
    loadLibrary();
    const std::vector<int> clean = scenario();
    const int calls = sim::callsMade();
    const std::vector<int> cleanWorking = workingBoards();
    ASSERT_FALSE(cleanWorking.empty());
    for (int n = 0; n < calls; ++n) {
      SCOPED_TRACE(n);
      sim::reset();
      loadLibrary();
      sim::failCallNumber(n);
      const std::vector<int> results = scenario();
      ASSERT_EQ(results.size(), clean.size());
      for (std::size_t k = 0; k < results.size(); ++k) {
        EXPECT_TRUE(results[k] == clean[k] || results[k] == -1)
            << "call " << k << " returned " << results[k];
      }
      EXPECT_TRUE(consistent());
      EXPECT_EQ(workingBoards(), cleanWorking) << "the failure left a board unusable";
      detachProcess();
      EXPECT_TRUE(releasedExactlyOnce());
      EXPECT_EQ(sim::openChannelCount(), 0);
      loadLibrary();
    }
  }

  // A handle as failEachCallInTurn's scenarios report it.
  static int resultOf(MirdaneHandle h) { return h != nullptr ? 0 : -1; }

  static Bytes lastRequest() {
    const auto all = sim::exchanges();
    return all.empty() ? Bytes{} : all.back().request;
  }
};

}  // namespace mirdane::test
