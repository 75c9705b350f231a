// Many host threads making random calls on all ten boards at once, with boards that take real
// time to answer. Every call's result is predicted from what the test knows about its board, and
// at the end every board must hold exactly what the last accepted write set. Run under
// ThreadSanitizer through the "tsan" preset (label "stress").
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "board/slot_table.h"
#include "library_checks.h"
#include "mirdane.h"
#include "platform/sim/sim_world.h"

namespace mirdane::reliability {

using namespace checks;
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 4000;
constexpr int kBoards = kSeriesCount * kBoardsPerSeries;

// What the test knows about one board. Every call that can change the board or its slot runs
// with `lock` held, so `handle` and `expected` follow the library's state in the same order.
struct Tracker {
  std::mutex lock;
  MirdaneHandle handle = nullptr;                 // the open channel, or nullptr when closed
  std::atomic<MirdaneHandle> published{nullptr};  // the same, for other boards' threads to misuse
  Bytes expected;                                 // the outputs as the last accepted write set them
};

struct Address {
  int series;
  int board;
};

class Worker {
 public:
  Worker(std::array<Tracker, kBoards>& trackers, unsigned seed) : trackers_(trackers), rng_(seed) {}

  void run(int calls) {
    for (int i = 0; i < calls; ++i) step();
  }

  std::vector<std::string> wrong;  // calls whose result was not the predicted one

 private:
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }

  void expect(bool ok, const std::string& what) {
    if (!ok && wrong.size() < 20) wrong.push_back(what);
  }

  Address address() {
    if (chance(8)) {
      static const Address kBad[] = {{-1, 1}, {2, 3}, {0, 0}, {1, 6}, {7, -4}};
      return kBad[pick(0, 4)];
    }
    return {pick(0, 1), pick(1, 5)};
  }

  // The handle a host might pass: its own, none, or one that is not this board's.
  MirdaneHandle handleFor(const Tracker& own) {
    const int roll = pick(1, 100);
    if (roll <= 75) return own.handle;
    if (roll <= 82) return nullptr;
    if (roll <= 86) return platform::noChannel();
    if (roll <= 95) return trackers_[static_cast<std::size_t>(pick(0, kBoards - 1))].published;
    return reinterpret_cast<MirdaneHandle>(static_cast<std::uintptr_t>(pick(1, 0xFFFF)));
  }

  void step() {
    const Address a = address();
    const int op = pick(0, 4);
    if (a.series < 0 || a.series > 1 || a.board < 1 || a.board > 5) {
      badAddress(a, op);
      return;
    }
    Tracker& t = trackers_[static_cast<std::size_t>(a.series * kBoardsPerSeries + a.board - 1)];
    if (op == 4 && chance(40)) {
      unlockedRead(t, a);  // overlaps with the board's other calls
      return;
    }
    const std::lock_guard<std::mutex> hold(t.lock);
    const MirdaneHandle given = handleFor(t);
    const bool accepted = t.handle != nullptr && given == t.handle;
    const int outputs = a.series == 0 ? 5 : 9;
    const std::string where = slotName(a.series, a.board) + " ";
    switch (op) {
      case 0: {
        const MirdaneHandle h = openMirdane(given, a.series, a.board);
        expect(h != nullptr, where + "open failed");
        if (t.handle != nullptr) expect(h == t.handle, where + "re-open gave a new handle");
        t.handle = h;
        t.published = h;
        break;
      }
      case 1: {
        const int r = closeMirdane(given, a.series, a.board);
        expect(r == (accepted ? 0 : -1), where + "close gave " + std::to_string(r));
        if (r == 0) {
          t.handle = nullptr;
          t.published = nullptr;
        }
        break;
      }
      case 2: {
        const int output = pick(-1, 10);
        const auto state = static_cast<std::uint8_t>(pick(0, 255));
        const int r = writeRelayOutput(given, a.series, a.board, output, state);
        const bool valid = output >= 1 && output <= outputs;
        expect(r == (valid && accepted ? 0 : -1), where + "write one gave " + std::to_string(r));
        if (r == 0) t.expected[static_cast<std::size_t>(output - 1)] = state != 0 ? 1 : 0;
        break;
      }
      case 3: {
        const int count = chance(80) ? outputs : pick(-2, 12);
        Bytes values(16);
        for (auto& v : values) v = static_cast<std::uint8_t>(chance(50) ? 0 : pick(1, 255));
        std::uint8_t* array = chance(5) ? nullptr : values.data();
        const int r = writeRelayOutputAll(given, a.series, a.board, array, count);
        const bool valid = count == outputs && array != nullptr;
        expect(r == (valid && accepted ? 0 : -1), where + "write all gave " + std::to_string(r));
        if (r == 0) t.expected.assign(values.begin(), values.begin() + outputs);
        break;
      }
      default: {
        const int length = pick(-1, 10);
        Bytes buffer(16, 0xEE);
        std::uint8_t* into = chance(5) ? nullptr : buffer.data();
        const int r = readRelayData(given, a.series, a.board, into, length);
        const bool valid = length >= 1 && length <= outputs && into != nullptr;
        expect(r == (valid && accepted ? 0 : -1), where + "read gave " + std::to_string(r));
        if (r == 0) {
          const auto n = static_cast<std::size_t>(length);
          expect(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(n)) ==
                     Bytes(t.expected.begin(), t.expected.begin() + static_cast<long>(n)),
                 where + "read a state no accepted write set");
        }
        break;
      }
    }
  }

  // A read that does not wait for the test's lock: it may meet any other call on its board, so
  // only its shape is predicted.
  void unlockedRead(Tracker& t, Address a) {
    Bytes buffer(16, 0xEE);
    const int length = pick(1, a.series == 0 ? 5 : 9);
    const int r = readRelayData(t.published, a.series, a.board, buffer.data(), length);
    expect(r == 0 || r == -1, "unlocked read gave " + std::to_string(r));
    for (int k = 0; k < length; ++k) {
      expect(buffer[static_cast<std::size_t>(k)] <= 1, "unlocked read returned a non-state byte");
    }
    expect(buffer[static_cast<std::size_t>(length)] == 0xEE, "read wrote past its length");
  }

  void badAddress(Address a, int op) {
    Bytes bytes(16, 1);
    const MirdaneHandle any = trackers_[0].published;
    int r = -1;
    switch (op) {
      case 0:
        expect(openMirdane(nullptr, a.series, a.board) == nullptr, "open of a bad address");
        return;
      case 1:
        r = closeMirdane(any, a.series, a.board);
        break;
      case 2:
        r = writeRelayOutput(any, a.series, a.board, 1, 1);
        break;
      case 3:
        r = writeRelayOutputAll(any, a.series, a.board, bytes.data(), 5);
        break;
      default:
        r = readRelayData(any, a.series, a.board, bytes.data(), 5);
        break;
    }
    expect(r == -1, "a bad address was accepted");
  }

  std::array<Tracker, kBoards>& trackers_;
  std::mt19937 rng_;
};

TEST(ReliabilityStress, RandomCallsFromManyThreadsOnAllTenBoards) {
  sim::reset();
  loadLibrary();
  sim::BoardBehaviour slow;
  slow.delayMicroseconds = 3;
  std::array<Tracker, kBoards> trackers;
  for (int s = 0; s < kSeriesCount; ++s) {
    for (int b = 1; b <= kBoardsPerSeries; ++b) {
      sim::addDemoBoard(s, b, slow);
      trackers[static_cast<std::size_t>(s * kBoardsPerSeries + b - 1)].expected.assign(
          s == 0 ? 5 : 9, 0);
    }
  }

  std::vector<Worker> workers;
  for (int i = 0; i < kThreads; ++i) workers.emplace_back(trackers, 7919u * unsigned(i + 1));
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w] { w.run(kCallsPerThread); });
  for (auto& th : threads) th.join();

  for (const auto& w : workers) {
    for (const auto& what : w.wrong) ADD_FAILURE() << what;
  }
  EXPECT_EQ(stateProblem(), "");
  std::size_t opened = 0;
  for (int s = 0; s < kSeriesCount; ++s) {
    for (int b = 1; b <= kBoardsPerSeries; ++b) {
      const Tracker& t = trackers[static_cast<std::size_t>(s * kBoardsPerSeries + b - 1)];
      EXPECT_EQ(sim::boardState(sim::demoBoardPath(s, b)), t.expected) << slotName(s, b);
      // Half the open boards are closed by the host, the rest by process detach.
      if (t.handle != nullptr && ++opened % 2 == 0) {
        EXPECT_EQ(closeMirdane(t.handle, s, b), 0);
      }
    }
  }
  EXPECT_EQ(unloadProblem(), "");
  EXPECT_EQ(sim::openChannelCount(), 0);
  EXPECT_EQ(sim::counters().channelsOpened, sim::counters().channelsClosed);

  std::cout << "stress: " << kThreads << " threads x " << kCallsPerThread
            << " calls = " << kThreads * kCallsPerThread << " calls, " << sim::exchanges().size()
            << " exchanges\n";
  RecordProperty("threads", kThreads);
  RecordProperty("callsPerThread", kCallsPerThread);
}

}  // namespace
}  // namespace mirdane::reliability
