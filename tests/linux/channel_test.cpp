// The Linux channel functions on faked hidraw nodes: the bytes of a report each way, one report
// per read, bounded waits, a board that is gone, and writes that the kernel would hold.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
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

std::u16string widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

DeviceSpec node(unsigned number) {
  DeviceSpec spec;
  spec.node = number;
  return spec;
}

platform::Channel openOn(const FakeBoard& board) {
  const platform::OpenedChannel opened = platform::openChannel(widen(board.devicePath()).c_str());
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
  const platform::OpenedChannel opened = platform::openChannel(u"/dev/hidraw4000");
  EXPECT_EQ(opened.channel, platform::noChannel());
  EXPECT_FALSE(opened.succeeded);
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

// Two replies queued are two reads; dropping the queue takes every one and waits for none.
TEST(LinuxChannel, OneReportPerReadAndTheQueueDropsWithoutWaiting) {
  FakeBoard board(node(22), 5);
  const platform::Channel channel = openOn(board);
  const auto request = readStateRequest();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(platform::writeReport(channel, request.data(), request.size(), 1000));
  }
  ASSERT_TRUE(FakeBoard::waitFor([&] { return board.repliesSent() == 3; }));
  std::array<std::uint8_t, 65> reply{};
  ASSERT_TRUE(platform::readReport(channel, reply.data(), reply.size(), 1000));
  EXPECT_EQ(reply[64], 1);
  ASSERT_TRUE(platform::readReport(channel, reply.data(), reply.size(), 1000));
  EXPECT_EQ(reply[64], 2);
  EXPECT_LT(timed([&] { platform::discardPendingReports(channel); }), milliseconds(100));
  EXPECT_FALSE(platform::readReport(channel, reply.data(), reply.size(), 50));
  EXPECT_LT(timed([&] { platform::discardPendingReports(channel); }), milliseconds(100));
  platform::closeChannel(channel);
}

// A silent board: the read gives up after its bound, not before; signals meanwhile (handled, no
// SA_RESTART) make the wait resume with the time left rather than end it.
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
  std::thread interrupter([reader] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(milliseconds(60));
      pthread_kill(reader, SIGUSR1);
    }
  });
  std::array<std::uint8_t, 65> reply{};
  bool read = true;
  const milliseconds took =
      timed([&] { read = platform::readReport(channel, reply.data(), reply.size(), 500); });
  interrupter.join();
  EXPECT_FALSE(read);
  EXPECT_GE(took, milliseconds(500));
  EXPECT_LT(took, milliseconds(500) + kSlack);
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
