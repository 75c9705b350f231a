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
// has open, no other channel is open (probe channels never outlive a call), and no path is
// recorded twice.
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

  // Runs `scenario` again for every platform call its clean run made (`calls` of them), on a fresh
  // machine with that call failing: whatever the results, the slot table stays consistent and
  // everything obtained is released exactly once.
  template <typename Scenario>
  static void failEachCallInTurn(int calls, Scenario scenario) {
    for (int n = 0; n < calls; ++n) {
      SCOPED_TRACE(n);
      sim::reset();
      loadLibrary();
      sim::failCallNumber(n);
      scenario();
      EXPECT_TRUE(consistent());
      detachProcess();
      EXPECT_TRUE(releasedExactlyOnce());
      EXPECT_EQ(sim::openChannelCount(), 0);
      loadLibrary();
    }
  }

  static Bytes lastRequest() {
    const auto all = sim::exchanges();
    return all.empty() ? Bytes{} : all.back().request;
  }
};

}  // namespace mirdane::test
