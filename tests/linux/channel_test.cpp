// The Linux channel functions on faked hidraw nodes: which node a path opens, the bytes of a
// report each way, one report per read, bounded waits, a board that is gone, and writes that the
// kernel would hold.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fake_board.h"
#include "platform/linux/guarded_write.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;
using fake_hid::DeviceSpec;
using fake_hid::FakeBoard;
using std::chrono::milliseconds;
namespace platform = mirdane::platform;

// Slack for thread start-up and scheduling on a busy machine, beyond a wait's bound.
constexpr milliseconds kSlack{400};
// The read bound of the test that signals the reader all through its wait.
constexpr milliseconds kSignalledBound{1000};

// A sysfs file's text, without its last line end.
std::string sysfsFile(const std::string& path) {
  char buffer[4096] = {};
  std::FILE* const file = std::fopen(path.c_str(), "r");
  EXPECT_NE(file, nullptr) << path;
  if (file == nullptr) return "";
  const std::size_t got = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  std::string text(buffer, got);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::u16string widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

DeviceSpec node(unsigned number) {
  DeviceSpec spec;
  spec.node = number;
  return spec;
}

platform::Channel openOn(const FakeBoard& board) {
  const platform::OpenedChannel opened = platform::openChannel(widen(board.sysfsPath()).c_str());
  EXPECT_TRUE(opened.succeeded);
  EXPECT_NE(opened.channel, nullptr);
  EXPECT_NE(opened.channel, platform::noChannel());
  return opened.channel;
}

std::array<std::uint8_t, 65> readStateRequest() {
  std::array<std::uint8_t, 65> request;
  request.fill(0xFF);
  request[0] = 0x00;
  request[1] = 0x31;
  request[2] = 0x05;
  return request;
}

template <typename Call>
milliseconds timed(Call call) {
  const auto start = Clock::now();
  call();
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

TEST(LinuxChannel, AMissingNodeDoesNotOpen) {
  const platform::OpenedChannel opened = platform::openChannel(
      u"/sys/devices/virtual/misc/uhid/0003:6B4D:1A21.0FFF/hidraw/hidraw4000");
  EXPECT_EQ(opened.channel, platform::noChannel());
  EXPECT_FALSE(opened.succeeded);
}

// A channel opens only on the character device that the sysfs directory it is given names now:
// not on the node's /dev path alone, not through a directory the board had before it was plugged
// in again, and not when the node in /dev is another device or no device at all; a device name
// in sysfs is a node in /dev, never a path. Nothing is left open, nothing written, when it fails.
TEST(LinuxChannel, OpensOnlyTheCharacterDeviceItsInstanceNames) {
  FakeBoard board(node(29), 5);
  const std::string firstInstance = board.sysfsPath();
  board.unplug();
  board.plugIn();
  ASSERT_NE(board.sysfsPath(), firstInstance);
  const std::string regularFile = fake_hid::testbedPath("/dev/hidraw63");
  std::fclose(std::fopen(regularFile.c_str(), "w"));
  const std::string number = sysfsFile(board.sysfsPath() + "/dev");

  struct Case {
    const char* what;
    std::string path;
    const char* deviceName;  // DEVNAME in the node's uevent
    std::string deviceNumber;
    bool opens;
  };
  const Case cases[] = {
      {"the instance as it is now", board.sysfsPath(), "hidraw29", number, true},
      {"the node's /dev path", board.devicePath(), "hidraw29", number, false},
      {"the board's earlier instance", firstInstance, "hidraw29", number, false},
      {"sysfs gives another number", board.sysfsPath(), "hidraw29", number + "1", false},
      {"a regular file in /dev", board.sysfsPath(), "hidraw63", number, false},
      {"a name climbing out of /dev", board.sysfsPath(), "../hidraw29", number, false},
      {"an absolute name", board.sysfsPath(), "/tmp/hidraw29", number, false},
      {"digits and more", board.sysfsPath(), "hidraw29x", number, false},
      {"no digits", board.sysfsPath(), "hidraw", number, false},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.what);
    board.setNodeProperty("DEVNAME", item.deviceName);
    board.setNodeAttribute("dev", item.deviceNumber);
    ASSERT_NE((sysfsFile(board.sysfsPath() + "/uevent") + "\n")
                  .find(std::string("\nDEVNAME=") + item.deviceName + "\n"),
              std::string::npos);
    const platform::OpenedChannel opened = platform::openChannel(widen(item.path).c_str());
    EXPECT_EQ(opened.succeeded, item.opens);
    if (item.opens) {
      ASSERT_NE(opened.channel, platform::noChannel());
      EXPECT_TRUE(board.hasClient());
      platform::closeChannel(opened.channel);
    } else {
      EXPECT_EQ(opened.channel, platform::noChannel());
    }
    EXPECT_FALSE(board.hasClient());
  }
  struct stat status {};
  ASSERT_EQ(stat(regularFile.c_str(), &status), 0);
  EXPECT_EQ(status.st_size, 0);
}

// The request goes out as its 65 bytes, report ID included; the reply's 64 bytes come back behind
// a report ID of 0, exactly as the board sent them.
TEST(LinuxChannel, ReportBytesPassUnchangedEachWay) {
  FakeBoard board(node(21), 5);
  board.setWriteStatus(0);
  const platform::Channel channel = openOn(board);
  const auto request = readStateRequest();
  ASSERT_TRUE(platform::writeReport(channel, request.data(), request.size(), 1000));
  std::array<std::uint8_t, 65> reply;
  reply.fill(0xAA);
  ASSERT_TRUE(platform::readReport(channel, reply.data(), reply.size(), 1000));
  ASSERT_EQ(board.requests().size(), 1u);
  EXPECT_EQ(board.requests()[0], std::vector<std::uint8_t>(request.begin(), request.end()));
  std::array<std::uint8_t, 65> expected{};
  expected[1] = 0x31;
  expected[2] = 5;
  expected[64] = 1;  // the board's reply counter
  EXPECT_EQ(reply, expected);
  platform::closeChannel(channel);
}

// Reports queued are read one per read, in order; dropping the queue takes every one left,
// however many, and waits for none.
TEST(LinuxChannel, OneReportPerReadAndTheQueueDropsWithoutWaiting) {
  FakeBoard board(node(22), 5);
  const platform::Channel channel = openOn(board);
  board.sendUnaskedReplies(6, {});
  std::array<std::uint8_t, 65> reply{};
  ASSERT_TRUE(platform::readReport(channel, reply.data(), reply.size(), 1000));
  EXPECT_EQ(reply[64], 0x80);
  ASSERT_TRUE(platform::readReport(channel, reply.data(), reply.size(), 1000));
  EXPECT_EQ(reply[64], 0x81);
  EXPECT_LT(timed([&] { platform::discardPendingReports(channel); }), milliseconds(100));
  EXPECT_FALSE(platform::readReport(channel, reply.data(), reply.size(), 50));
  EXPECT_LT(timed([&] { platform::discardPendingReports(channel); }), milliseconds(100));
  platform::closeChannel(channel);
}

// A silent board: the read gives up after its bound, not before; signals all through the wait
// (handled, no SA_RESTART) make it resume with the time left, neither end it nor start it anew.
TEST(LinuxChannel, AReadWaitsItsBoundThroughSignals) {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  FakeBoard board(node(23), 5);
  board.setSilent(true);
  const platform::Channel channel = openOn(board);
  const auto request = readStateRequest();
  ASSERT_TRUE(platform::writeReport(channel, request.data(), request.size(), 1000));
  const pthread_t reader = pthread_self();
  const Clock::time_point start = Clock::now();
  // Up to just before the bound: a wait begun anew at the last signal would run a whole bound
  // more.
  std::thread interrupter([reader, start] {
    while (Clock::now() - start < kSignalledBound - milliseconds(40)) {
      std::this_thread::sleep_for(milliseconds(25));
      pthread_kill(reader, SIGUSR1);
    }
  });
  std::array<std::uint8_t, 65> reply{};
  const bool read =
      platform::readReport(channel, reply.data(), reply.size(), kSignalledBound.count());
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  interrupter.join();
  EXPECT_FALSE(read);
  EXPECT_GE(took, kSignalledBound);
  EXPECT_LT(took, kSignalledBound + milliseconds(250));
  platform::closeChannel(channel);
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST(LinuxChannel, AReplyWithinTheBoundIsTaken) {
  FakeBoard board(node(24), 9);
  board.delayNextReply(milliseconds(300));
  const platform::Channel channel = openOn(board);
  const auto request = readStateRequest();
  ASSERT_TRUE(platform::writeReport(channel, request.data(), request.size(), 1000));
  std::array<std::uint8_t, 65> reply{};
  EXPECT_TRUE(platform::readReport(channel, reply.data(), reply.size(), 1000));
  EXPECT_EQ(reply[2], 9);
  platform::closeChannel(channel);
}

// Unplugged with a channel open: every call fails at once rather than waiting out its bound.
TEST(LinuxChannel, AGoneBoardFailsAtOnce) {
  FakeBoard board(node(25), 5);
  const platform::Channel channel = openOn(board);
  board.unplug();
  const auto request = readStateRequest();
  std::array<std::uint8_t, 65> reply{};
  const milliseconds took = timed([&] {
    platform::discardPendingReports(channel);
    EXPECT_FALSE(platform::readReport(channel, reply.data(), reply.size(), 1000));
    EXPECT_FALSE(platform::writeReport(channel, request.data(), request.size(), 1000));
  });
  EXPECT_LT(took, milliseconds(200));
  platform::closeChannel(channel);
}

// A board that stopped answering and then stopped taking reports: the read timeout makes the node
// suspect, so the write the kernel holds runs on a helper and the caller is back after the
// bound; the channel then refuses writes at once, a new channel on the node is held to the
// bound too, and closing either does not wait for the kernel.
TEST(LinuxChannel, AWriteTheKernelHoldsIsBoundedOnceTheNodeTimedOut) {
  FakeBoard board(node(26), 5);
  board.setSilent(true);
  const platform::Channel channel = openOn(board);
  const auto request = readStateRequest();
  std::array<std::uint8_t, 65> reply{};
  ASSERT_TRUE(platform::writeReport(channel, request.data(), request.size(), 1000));
  ASSERT_FALSE(platform::readReport(channel, reply.data(), reply.size(), 200));

  board.stopTakingReports();
  bool written = true;
  milliseconds took =
      timed([&] { written = platform::writeReport(channel, request.data(), request.size(), 300); });
  EXPECT_FALSE(written);
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(300) + kSlack);
  took = timed(
      [&] { EXPECT_FALSE(platform::writeReport(channel, request.data(), request.size(), 300)); });
  EXPECT_LT(took, milliseconds(100));

  const platform::Channel second = openOn(board);
  took = timed(
      [&] { EXPECT_FALSE(platform::writeReport(second, request.data(), request.size(), 300)); });
  EXPECT_LT(took, milliseconds(300) + kSlack);
  took = timed([&] {
    platform::closeChannel(channel);
    platform::closeChannel(second);
  });
  EXPECT_LT(took, milliseconds(100));

  // Unplugging ends the held writes; the unload's wait for them then returns.
  board.unplug();
  took = timed([] { platform::joinHandedOverWrites(); });
  EXPECT_LT(took, milliseconds(1000));
}

// Two channels open on one node before a wait on it runs out: the timeout on one makes the
// other's writes bounded too, not only those of channels opened after it.
TEST(LinuxChannel, ATimeoutOnOneChannelBoundsTheWritesOfAnotherAlreadyOpen) {
  FakeBoard board(node(28), 5);
  board.setSilent(true);
  const platform::Channel first = openOn(board);
  const platform::Channel other = openOn(board);
  const auto request = readStateRequest();
  std::array<std::uint8_t, 65> reply{};
  ASSERT_TRUE(platform::writeReport(other, request.data(), request.size(), 1000));
  ASSERT_FALSE(platform::readReport(other, reply.data(), reply.size(), 200));

  board.stopTakingReports();
  std::atomic<bool> returned{false};
  std::thread writer([&] {
    EXPECT_FALSE(platform::writeReport(first, request.data(), request.size(), 300));
    returned = true;
  });
  std::this_thread::sleep_for(milliseconds(300) + kSlack);
  EXPECT_TRUE(returned);
  // Unplugging ends a write the kernel still holds, so the writer ends either way.
  board.unplug();
  writer.join();
  platform::closeChannel(first);
  platform::closeChannel(other);
  platform::joinHandedOverWrites();
}

// A node stays suspect however many others time out after it: a channel opened on it later still
// has its writes bounded.
TEST(LinuxChannel, ANodeStaysSuspectHoweverManyOthersTimeOutAfterIt) {
  FakeBoard board(node(30), 5);
  board.setSilent(true);
  const auto request = readStateRequest();
  std::array<std::uint8_t, 65> reply{};
  {
    const platform::Channel first = openOn(board);
    ASSERT_TRUE(platform::writeReport(first, request.data(), request.size(), 1000));
    ASSERT_FALSE(platform::readReport(first, reply.data(), reply.size(), 100));
    platform::closeChannel(first);
  }
  for (unsigned other = 1; other <= 100; ++other) {
    platform::HidrawChannel timedOut;
    timedOut.node = makedev(4000, other);
    platform::markTimedOut(timedOut);
  }

  board.stopTakingReports();
  const platform::Channel later = openOn(board);
  std::atomic<bool> returned{false};
  std::thread writer([&] {
    EXPECT_FALSE(platform::writeReport(later, request.data(), request.size(), 300));
    returned = true;
  });
  std::this_thread::sleep_for(milliseconds(300) + kSlack);
  EXPECT_TRUE(returned);
  // Unplugging ends a write the kernel still holds, so the writer ends either way.
  board.unplug();
  writer.join();
  platform::closeChannel(later);
  platform::joinHandedOverWrites();
}

// A write that returns within its bound on a suspect node is a plain success.
TEST(LinuxChannel, AHelperWriteThatReturnsInTimeSucceeds) {
  FakeBoard board(node(27), 5);
  board.setSilent(true);
  const platform::Channel channel = openOn(board);
  const auto request = readStateRequest();
  std::array<std::uint8_t, 65> reply{};
  ASSERT_TRUE(platform::writeReport(channel, request.data(), request.size(), 1000));
  ASSERT_FALSE(platform::readReport(channel, reply.data(), reply.size(), 100));
  board.setSilent(false);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(platform::writeReport(channel, request.data(), request.size(), 1000));
    EXPECT_TRUE(platform::readReport(channel, reply.data(), reply.size(), 1000));
    EXPECT_EQ(reply[1], 0x31);
  }
  EXPECT_EQ(board.requests().size(), 4u);
  platform::closeChannel(channel);
}

}  // namespace
