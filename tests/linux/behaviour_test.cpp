// The behaviour suite through the real libmirdane.so on faked hidraw boards: the five functions,
// the Linux listing and channels, loaded and unloaded by each test.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_board.h"
#include "loaded_library.h"
#include "twin_boards.h"

namespace {

using Clock = std::chrono::steady_clock;
using fake_hid::DeviceSpec;
using fake_hid::FakeBoard;
using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

// The library's wait bound (write and read each), and slack for scheduling on a busy machine.
constexpr milliseconds kBound{1000};
constexpr milliseconds kSlack{500};

const std::array<std::uint8_t, 9> kStates = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};

// A 65-byte request: `head` first, then filler 0xFF.
Bytes request(const Bytes& head) {
  Bytes bytes(fake_hid::kRequestBytes, 0xFF);
  std::copy(head.begin(), head.end(), bytes.begin());
  return bytes;
}

const Bytes kProbe = request({0x00, 0x31});

DeviceSpec board(unsigned node, std::uint16_t product) {
  DeviceSpec spec;
  spec.node = node;
  spec.product = product;
  return spec;
}

template <typename Call>
milliseconds timed(Call call) {
  const auto start = Clock::now();
  call();
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

class LinuxLibrary : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(lib.load()) << dlerror(); }
  void TearDown() override {
    EXPECT_TRUE(lib.unload());
    // Unloading closed every channel the library had open.
    for (const FakeBoard* each : boards_) EXPECT_FALSE(each->hasClient()) << each->devicePath();
  }

  FakeBoard& plug(const DeviceSpec& spec, std::uint8_t outputCount) {
    owned_.push_back(std::make_unique<FakeBoard>(spec, outputCount));
    boards_.push_back(owned_.back().get());
    return *owned_.back();
  }

  std::array<std::uint8_t, 9> readStates(MirdaneHandle handle, int series, int number, int length) {
    std::array<std::uint8_t, 9> states{};
    EXPECT_EQ(lib.read(handle, series, number, states.data(), length), 0);
    return states;
  }

  mirdane::test_support::LoadedLibrary lib{MIRDANE_LIBRARY_PATH};
  std::vector<std::unique_ptr<FakeBoard>> owned_;
  std::vector<const FakeBoard*> boards_;
};

// Exact bytes on the wire for a whole session on each series; the board's state bytes come back
// as it sent them.
TEST_F(LinuxLibrary, TypicalUseSendsTheExactReportsOnEachSeries) {
  struct Case {
    int series;
    int number;
    std::uint16_t product;
    std::uint8_t outputs;
  };
  const Case cases[] = {{0, 1, 0x1A21, 5}, {1, 3, 0x1A37, 9}};
  unsigned node = 1;
  for (const Case& item : cases) {
    SCOPED_TRACE(item.series);
    FakeBoard& device = plug(board(node++, item.product), item.outputs);
    const MirdaneHandle handle = lib.open(nullptr, item.series, item.number);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(lib.open(nullptr, item.series, item.number), handle);

    EXPECT_EQ(lib.writeOne(handle, item.series, item.number, 3, 1), 0);
    std::uint8_t values[9] = {1, 0, 7, 0, 1, 0, 1, 0, 1};
    EXPECT_EQ(lib.writeAll(handle, item.series, item.number, values, item.outputs), 0);
    const auto states = readStates(handle, item.series, item.number, item.outputs);
    EXPECT_EQ(lib.close(handle, item.series, item.number), 0);
    EXPECT_EQ(lib.close(handle, item.series, item.number), -1);

    Bytes writeAll = {0x00, 0x32, item.outputs};
    writeAll.insert(writeAll.end(), values, values + item.outputs);
    const std::vector<Bytes> expected = {
        kProbe,                               // the scan
        kProbe,                               // the second open re-checks the board
        request({0x00, 0x33, 0x02, 0x01}),    // output 3 on
        request(writeAll),                    // every output, normalised to 0/1
        request({0x00, 0x31, item.outputs}),  // read state
    };
    EXPECT_EQ(device.requests(), expected);
    for (std::size_t k = 0; k < item.outputs; ++k) EXPECT_EQ(states[k], values[k]) << k;
    EXPECT_EQ(values[2], 1);
  }
}

// Three boards at once, with a foreign HID device and a board without a USB device above it among
// them: each handle reaches its own board only, and the foreign device is never written to.
TEST_F(LinuxLibrary, SeveralBoardsAtOnceAmongAForeignDevice) {
  DeviceSpec foreign = board(1, 0xC52B);
  foreign.vendor = 0x046D;
  FakeBoard& other = plug(foreign, 5);
  FakeBoard& five = plug(board(2, 0x1A21), 5);
  FakeBoard& nine = plug(board(3, 0x1A22), 9);
  DeviceSpec virtualBoard = board(4, 0x1A32);
  virtualBoard.usbParent = false;
  FakeBoard& noUsb = plug(virtualBoard, 5);

  const MirdaneHandle h01 = lib.open(nullptr, 0, 1);
  const MirdaneHandle h11 = lib.open(nullptr, 1, 1);
  const MirdaneHandle h02 = lib.open(nullptr, 0, 2);
  ASSERT_NE(h01, nullptr);
  ASSERT_NE(h11, nullptr);
  ASSERT_NE(h02, nullptr);
  EXPECT_NE(h01, h11);
  EXPECT_NE(h01, h02);
  EXPECT_EQ(lib.writeOne(h01, 0, 1, 1, 1), 0);
  EXPECT_EQ(lib.writeOne(h11, 1, 1, 9, 1), 0);
  EXPECT_EQ(lib.writeOne(h02, 0, 2, 5, 1), 0);
  EXPECT_EQ(lib.writeOne(h01, 1, 1, 2, 1), -1);  // another board's handle

  EXPECT_EQ(five.states(), (std::array<std::uint8_t, 9>{1, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(nine.states(), (std::array<std::uint8_t, 9>{0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(noUsb.states(), (std::array<std::uint8_t, 9>{0, 0, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(lib.open(nullptr, 1, 2), nullptr);  // not present
}

// Two boards at one product identifier, searched in numeric node order whatever order sysfs lists
// them in (as text, hidraw110 would sort before hidraw19), with a board of another between them.
TEST_F(LinuxLibrary, TwoBoardsAtOneProductIdentifierInNumericNodeOrder) {
  FakeBoard& high = plug(board(110, 0x1A21), 5);
  const FakeBoard& other = plug(board(20, 0x1A22), 9);
  FakeBoard& low = plug(board(19, 0x1A21), 5);
  mirdane::test_support::expectTheLowerNodeFirstThenItsTwin<FakeBoard>(lib, {low, high, {&other}});
}

// Unplugged while open: commands fail at once, the next open drops the channel, and the board is
// found again when it comes back at its old node, or at a new one.
TEST_F(LinuxLibrary, UnplugAndReplugAtTheOldAndAtANewNode) {
  FakeBoard& device = plug(board(5, 0x1A22), 9);
  const MirdaneHandle handle = lib.open(nullptr, 1, 1);
  ASSERT_NE(handle, nullptr);
  device.unplug();
  const milliseconds took = timed([&] {
    EXPECT_EQ(lib.writeOne(handle, 1, 1, 1, 1), -1);
    std::uint8_t states[9];
    EXPECT_EQ(lib.read(handle, 1, 1, states, 9), -1);
  });
  EXPECT_LT(took, kBound);
  EXPECT_EQ(lib.open(nullptr, 1, 1), nullptr);
  EXPECT_EQ(lib.close(handle, 1, 1), -1);  // the open dropped it

  device.plugIn();
  const MirdaneHandle again = lib.open(nullptr, 1, 1);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(lib.writeOne(again, 1, 1, 7, 1), 0);
  EXPECT_EQ(device.states()[6], 1);

  device.unplug();
  EXPECT_EQ(lib.writeOne(again, 1, 1, 7, 0), -1);
  EXPECT_EQ(lib.open(nullptr, 1, 1), nullptr);
  FakeBoard& moved = plug(board(6, 0x1A22), 9);
  const MirdaneHandle third = lib.open(nullptr, 1, 1);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(lib.writeOne(third, 1, 1, 8, 1), 0);
  EXPECT_EQ(moved.states()[7], 1);
}

// A board closed and unplugged leaves its node number to the next board plugged in; the closed
// slot's recorded path names the old device, so it does not keep the new board from opening.
TEST_F(LinuxLibrary, ANodeNumberAClosedBoardHadGoesToAnotherBoard) {
  FakeBoard& device = plug(board(12, 0x1A21), 5);
  const MirdaneHandle first = lib.open(nullptr, 0, 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(lib.close(first, 0, 1), 0);
  device.unplug();
  device.plugInAs(0x1A32);  // board 0:2 at the same hidraw12
  const MirdaneHandle second = lib.open(nullptr, 0, 2);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(lib.writeOne(second, 0, 2, 4, 1), 0);
  EXPECT_EQ(device.states()[3], 1);
  EXPECT_EQ(lib.open(nullptr, 0, 1), nullptr);  // board 0:1 is gone
}

// A device name in sysfs is a node in /dev and nothing else: one that climbs out of /dev, an
// absolute path, or a node in /dev that is a plain file, is not opened, and the probe is written
// nowhere.
TEST_F(LinuxLibrary, ADeviceNameFromSysfsIsNeverTakenAsAPath) {
  FakeBoard& device = plug(board(13, 0x1A21), 5);
  const std::string absolute = "/tmp/mirdane-probe-sink-" + std::to_string(getpid());
  const struct {
    const char* deviceName;
    std::string file;  // where an open of that name would land
  } cases[] = {
      {"../mirdane-probe-sink", fake_hid::testbedPath("/mirdane-probe-sink")},
      {absolute.c_str(), absolute},
      {"hidraw62", fake_hid::testbedPath("/dev/hidraw62")},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.deviceName);
    std::FILE* const sink = std::fopen(item.file.c_str(), "w");
    ASSERT_NE(sink, nullptr) << item.file;
    std::fclose(sink);
    device.setNodeProperty("DEVNAME", item.deviceName);
    EXPECT_EQ(lib.open(nullptr, 0, 1), nullptr);
    struct stat status {};
    ASSERT_EQ(stat(item.file.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 0);
    std::remove(item.file.c_str());
  }
  EXPECT_TRUE(device.requests().empty());
  device.setNodeProperty("DEVNAME", "hidraw13");
  EXPECT_NE(lib.open(nullptr, 0, 1), nullptr);
}

// A reply shorter than a report fails its command, whatever its first bytes say: the bytes it
// lacks are not read as an accepting status or as states.
TEST_F(LinuxLibrary, AShortReplyFailsItsCommand) {
  FakeBoard& device = plug(board(14, 0x1A21), 5);
  const MirdaneHandle handle = lib.open(nullptr, 0, 1);
  ASSERT_NE(handle, nullptr);
  device.setStates(kStates);
  std::uint8_t values[5] = {1, 1, 1, 1, 1};
  std::uint8_t states[5] = {};
  const struct {
    const char* what;
    std::size_t bytes;
    std::function<int()> call;
  } cases[] = {
      {"write one, 33 alone", 1, [&] { return lib.writeOne(handle, 0, 1, 1, 1); }},
      {"write all, 32 00", 2, [&] { return lib.writeAll(handle, 0, 1, values, 5); }},
      {"read state, 31 05", 2, [&] { return lib.read(handle, 0, 1, states, 5); }},
      {"read state, all but one byte", 63, [&] { return lib.read(handle, 0, 1, states, 5); }},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.what);
    device.shortenNextReply(item.bytes);
    EXPECT_EQ(item.call(), -1);
  }
  // Whole replies are taken again.
  EXPECT_EQ(lib.read(handle, 0, 1, states, 5), 0);
  EXPECT_EQ(states[4], 1);
}

// Several replies nobody waits for any more are queued when a command begins: all are dropped,
// and the command takes its own reply.
TEST_F(LinuxLibrary, SeveralStaleRepliesBeforeACommandAreAllDropped) {
  FakeBoard& device = plug(board(15, 0x1A21), 5);
  const MirdaneHandle handle = lib.open(nullptr, 0, 1);
  ASSERT_NE(handle, nullptr);
  device.setStates(kStates);
  device.sendUnaskedReplies(5, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE});
  std::uint8_t states[5] = {};
  EXPECT_EQ(lib.read(handle, 0, 1, states, 5), 0);
  EXPECT_EQ(states[0], kStates[0]);
  EXPECT_EQ(states[4], kStates[4]);
}

// A board that never answers is not opened, and an open board that stops answering fails every
// call, each back within two bounds; once it answers again it is found again.
TEST_F(LinuxLibrary, ABoardThatNeverAnswersCostsAtMostTwoBoundsPerCall) {
  FakeBoard& silent = plug(board(7, 0x1A33), 5);
  silent.setSilent(true);
  milliseconds took = timed([&] { EXPECT_EQ(lib.open(nullptr, 0, 3), nullptr); });
  EXPECT_LT(took, 2 * kBound + kSlack);

  silent.setSilent(false);
  const MirdaneHandle handle = lib.open(nullptr, 0, 3);
  ASSERT_NE(handle, nullptr);
  silent.setSilent(true);
  std::uint8_t values[5] = {1, 1, 1, 1, 1};
  std::uint8_t states[5];
  for (const auto& call :
       std::vector<std::function<int()>>{[&] { return lib.writeOne(handle, 0, 3, 1, 1); },
                                         [&] { return lib.writeAll(handle, 0, 3, values, 5); },
                                         [&] { return lib.read(handle, 0, 3, states, 5); }}) {
    int result = 0;
    took = timed([&] { result = call(); });
    EXPECT_EQ(result, -1);
    EXPECT_LT(took, 2 * kBound + kSlack);
  }
  took = timed([&] { EXPECT_EQ(lib.open(nullptr, 0, 3), nullptr); });
  EXPECT_LT(took, 2 * kBound + kSlack);

  silent.setSilent(false);
  EXPECT_NE(lib.open(nullptr, 0, 3), nullptr);
}

// A reply that comes after the bound fails its command and is never taken for the next one's.
TEST_F(LinuxLibrary, ALateReplyIsNotTakenForTheNextCommand) {
  FakeBoard& device = plug(board(8, 0x1A21), 5);
  const MirdaneHandle handle = lib.open(nullptr, 0, 1);
  ASSERT_NE(handle, nullptr);
  device.setStates(kStates);
  device.delayNextReply(kBound + milliseconds(300));
  EXPECT_EQ(lib.writeOne(handle, 0, 1, 1, 1), -1);
  ASSERT_TRUE(FakeBoard::waitFor([&] { return device.repliesSent() == 2; }));
  // The late write-one reply (33 00) is queued; a read-state must get its own reply.
  std::uint8_t states[5] = {};
  EXPECT_EQ(lib.read(handle, 0, 1, states, 5), 0);
  EXPECT_EQ(states[0], 1);  // the late write still reached the board
  EXPECT_EQ(states[1], kStates[1]);
}

// A board that stops answering and then stops taking reports, so that the kernel would hold a
// write: every call is still back within two bounds, and a fresh open does not hang either.
TEST_F(LinuxLibrary, ABoardThatStopsTakingReportsIsHeldToTheBound) {
  FakeBoard& device = plug(board(9, 0x1A21), 5);
  const MirdaneHandle handle = lib.open(nullptr, 0, 1);
  ASSERT_NE(handle, nullptr);
  device.setSilent(true);
  EXPECT_EQ(lib.writeOne(handle, 0, 1, 1, 1), -1);
  device.stopTakingReports();
  for (int call = 0; call < 3; ++call) {
    const milliseconds took = timed([&] { EXPECT_EQ(lib.writeOne(handle, 0, 1, 1, 1), -1); });
    EXPECT_LT(took, 2 * kBound + kSlack);
  }
  for (int open = 0; open < 2; ++open) {
    const milliseconds took = timed([&] { EXPECT_EQ(lib.open(nullptr, 0, 1), nullptr); });
    EXPECT_LT(took, 2 * kBound + kSlack);
  }
  // Unplugging lets the held writes end, so the unload does not wait for them.
  device.unplug();
}

// A board whose node this user may not open is not opened, and costs no wait.
TEST_F(LinuxLibrary, ANodeTheUserMayNotOpenIsNotOpened) {
  ASSERT_EQ(geteuid(), 0u) << "the test gives up root to be refused";
  FakeBoard& device = plug(board(10, 0x1A21), 5);
  fake_hid::shareTestbedWithOtherUsers();
  device.restrictNodeToRoot();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    const auto start = Clock::now();
    if (lib.open(nullptr, 0, 1) != nullptr) _exit(11);
    _exit(Clock::now() - start < kBound ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not drop root, 11: opened, 12: waited";
  EXPECT_TRUE(device.requests().empty());
  // Root may open it: the board itself is fine.
  EXPECT_NE(lib.open(nullptr, 0, 1), nullptr);
}

}  // namespace
