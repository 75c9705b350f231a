// The Windows channel operations on their own, against simulated boards behind named pipes.
#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "import_hook.h"
#include "pipe_board.h"
#include "platform/platform.h"
#include "platform/windows/channel_table.h"
#include "platform/windows/heap.h"

namespace {

namespace platform = mirdane::platform;
using pipe_board::PipeBoard;
using pipe_board::Report;

constexpr std::uint32_t kWait = 1000;

const char16_t* asPath(const std::wstring& path) {
  return reinterpret_cast<const char16_t*>(path.c_str());
}

Report probe() {
  Report request;
  request.fill(0xFF);
  request[0] = 0x00;
  request[1] = 0x31;
  return request;
}

ULONGLONG millisecondsSince(ULONGLONG start) { return GetTickCount64() - start; }

// A board with a channel open on it, closed at the end.
struct OpenBoard : testing::Test {
  PipeBoard board{5};
  platform::Channel channel = platform::noChannel();

  void SetUp() override {
    const platform::OpenedChannel opened = platform::openChannel(asPath(board.path()));
    ASSERT_TRUE(opened.succeeded);
    channel = opened.channel;
  }
  void TearDown() override {
    if (channel != platform::noChannel()) platform::closeChannel(channel);
  }
  bool send(const Report& request) {
    return platform::writeReport(channel, request.data(), request.size(), kWait);
  }
  bool receive(Report& reply) {
    return platform::readReport(channel, reply.data(), reply.size(), kWait);
  }
};

TEST(OpenChannel, ClearsLastErrorOnSuccessWhateverItHeldBefore) {
  PipeBoard board(5);
  SetLastError(ERROR_ACCESS_DENIED);
  const platform::OpenedChannel opened = platform::openChannel(asPath(board.path()));
  EXPECT_TRUE(opened.succeeded);
  ASSERT_NE(opened.channel, platform::noChannel());
  ASSERT_NE(opened.channel, nullptr);
  platform::closeChannel(opened.channel);
  EXPECT_TRUE(board.waitFor([&] { return board.closedConnections().size() == 1; }));
}

TEST(OpenChannel, MissingPathLeavesAnErrorAndNoChannel) {
  const std::wstring missing = L"\\\\.\\pipe\\mirdane-test-nobody-listens";
  const platform::OpenedChannel opened = platform::openChannel(asPath(missing));
  EXPECT_FALSE(opened.succeeded);
  EXPECT_EQ(opened.channel, platform::noChannel());
}

TEST_F(OpenBoard, WriteThenReadCarriesOneReportEachWay) {
  ASSERT_TRUE(send(probe()));
  Report reply{};
  ASSERT_TRUE(receive(reply));
  EXPECT_EQ(reply[1], 0x31);
  EXPECT_EQ(reply[2], 5);
  ASSERT_TRUE(board.waitFor([&] { return board.requests().size() == 1; }));
  const Report expected = probe();
  EXPECT_EQ(board.requests()[0].bytes, std::vector<std::uint8_t>(expected.begin(), expected.end()));
}

TEST_F(OpenBoard, ReadFromSilentBoardGivesUpWithinTheBoundAndLeavesTheChannelUsable) {
  board.setSilent(true);
  ASSERT_TRUE(send(probe()));
  Report reply{};
  const ULONGLONG start = GetTickCount64();
  EXPECT_FALSE(receive(reply));
  EXPECT_LT(millisecondsSince(start), 2500u);

  // The cancelled read took nothing: the next reply is read whole by the next read.
  board.setSilent(false);
  ASSERT_TRUE(send(probe()));
  ASSERT_TRUE(receive(reply));
  EXPECT_EQ(reply[1], 0x31);
  EXPECT_EQ(reply[64], 1) << "the board's first reply";
}

TEST_F(OpenBoard, DiscardDropsQueuedRepliesAndReturnsAtOnceWhenNoneAreQueued) {
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(send(probe()));
  ASSERT_TRUE(board.waitFor([&] { return board.repliesSent() == 3; }));
  platform::discardPendingReports(channel);

  const ULONGLONG start = GetTickCount64();
  platform::discardPendingReports(channel);
  EXPECT_LT(millisecondsSince(start), 2500u);

  ASSERT_TRUE(send(probe()));
  Report reply{};
  ASSERT_TRUE(receive(reply));
  EXPECT_EQ(reply[64], 4) << "the reply to the fourth request, not a queued one";
}

TEST_F(OpenBoard, OperationsFailOnceTheBoardIsGone) {
  board.unplug();
  Report reply{};
  const ULONGLONG start = GetTickCount64();
  EXPECT_FALSE(send(probe()));
  EXPECT_FALSE(receive(reply));
  platform::discardPendingReports(channel);
  EXPECT_LT(millisecondsSince(start), 2500u);
}

TEST_F(OpenBoard, ClosingWhileTheDrainsReadIsPendingEndsItAndTheBoardSeesTheClose) {
  // The drain leaves its last read pending to take the next reply; closing must end it first.
  platform::discardPendingReports(channel);
  platform::closeChannel(channel);
  channel = platform::noChannel();
  EXPECT_TRUE(board.waitFor([&] { return board.closedConnections().size() == 1; }));

  ASSERT_TRUE(WaitNamedPipeW(board.path().c_str(), 2000));
  const platform::OpenedChannel reopened = platform::openChannel(asPath(board.path()));
  ASSERT_TRUE(reopened.succeeded);
  channel = reopened.channel;
  platform::discardPendingReports(channel);
  ASSERT_TRUE(send(probe()));
  Report reply{};
  ASSERT_TRUE(receive(reply));
  EXPECT_EQ(reply[64], 1) << "the board's first reply, on the new channel";
}

TEST_F(OpenBoard, EveryChannelClosedFreesItsStateForTheNext) {
  // Far more channels in turn than can be open at once: each close must give its state back.
  for (int round = 0; round < 3 * platform::kMostOpenChannels; ++round) {
    SCOPED_TRACE(round);
    // The board makes the next pipe instance on its own thread.
    ASSERT_TRUE(WaitNamedPipeW(board.path().c_str(), 2000));
    const platform::OpenedChannel other = platform::openChannel(asPath(board.path()));
    ASSERT_TRUE(other.succeeded);
    ASSERT_NE(other.channel, platform::noChannel());
    platform::discardPendingReports(other.channel);
    platform::closeChannel(other.channel);
  }
  platform::discardPendingReports(channel);
  ASSERT_TRUE(send(probe()));
  Report reply{};
  EXPECT_TRUE(receive(reply));
}

// As many channels as can be open at once, each on its own board with its own output count, used
// in turn: every reply comes back on the channel whose board sent it.
TEST(ChannelTable, EachOpenChannelKeepsItsOwnReadsAndTheLimitIsEnforced) {
  constexpr int kBoards = platform::kMostOpenChannels;
  std::vector<std::unique_ptr<PipeBoard>> boards;
  std::vector<platform::Channel> channels;
  for (int k = 0; k < kBoards; ++k) {
    boards.push_back(std::make_unique<PipeBoard>(static_cast<std::uint8_t>(k + 1)));
    const platform::OpenedChannel opened = platform::openChannel(asPath(boards.back()->path()));
    ASSERT_TRUE(opened.succeeded) << "channel " << k;
    channels.push_back(opened.channel);
  }
  PipeBoard extra(5);
  const platform::OpenedChannel refused = platform::openChannel(asPath(extra.path()));
  EXPECT_FALSE(refused.succeeded);
  EXPECT_EQ(refused.channel, platform::noChannel());
  EXPECT_TRUE(extra.waitFor([&] { return extra.closedConnections().size() == 1; }))
      << "the file opened for the refused channel is closed again";

  // Every drain first, so all reads are pending at once, then every request, then every reply.
  for (const platform::Channel channel : channels) platform::discardPendingReports(channel);
  const Report request = probe();
  for (const platform::Channel channel : channels) {
    ASSERT_TRUE(platform::writeReport(channel, request.data(), request.size(), kWait));
  }
  for (int k = kBoards - 1; k >= 0; --k) {
    Report reply{};
    ASSERT_TRUE(platform::readReport(channels[static_cast<std::size_t>(k)], reply.data(),
                                     reply.size(), kWait));
    EXPECT_EQ(reply[2], k + 1) << "channel " << k;
  }

  platform::closeChannel(channels.front());
  ASSERT_TRUE(WaitNamedPipeW(extra.path().c_str(), 2000));
  const platform::OpenedChannel admitted = platform::openChannel(asPath(extra.path()));
  EXPECT_TRUE(admitted.succeeded) << "a closed channel makes room for another";
  if (admitted.succeeded) platform::closeChannel(admitted.channel);
  for (std::size_t k = 1; k < channels.size(); ++k) platform::closeChannel(channels[k]);
}

// CancelIoEx as if the transfer had finished in the moment between the wait running out and the
// cancel: it lets the board's reply complete the read first, then cancels, finding nothing left.
using CancelIoExFn = BOOL(WINAPI*)(HANDLE, LPOVERLAPPED);
CancelIoExFn realCancelIoEx = nullptr;
BOOL WINAPI cancelOnceCompleted(HANDLE file, LPOVERLAPPED overlapped) {
  WaitForSingleObject(overlapped->hEvent, 5000);
  return realCancelIoEx(file, overlapped);
}

TEST_F(OpenBoard, ReadThatCompletesJustAsItsWaitRunsOutKeepsItsReport) {
  board.delayNextReply(300);
  ASSERT_TRUE(send(probe()));
  realCancelIoEx = reinterpret_cast<CancelIoExFn>(import_hook::replace(
      "kernel32.dll", "CancelIoEx", reinterpret_cast<void*>(&cancelOnceCompleted)));
  ASSERT_NE(realCancelIoEx, nullptr);
  Report reply{};
  const bool read = platform::readReport(channel, reply.data(), reply.size(), 50);
  import_hook::replace("kernel32.dll", "CancelIoEx", reinterpret_cast<void*>(realCancelIoEx));
  EXPECT_TRUE(read) << "the read completed successfully before the cancel";
  EXPECT_EQ(reply[1], 0x31);
  EXPECT_EQ(reply[64], 1) << "the board's first reply";
}

TEST(Heap, BlocksComeFromTheProcessHeap) {
  void* block = platform::windows::obtainBlock(300);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(HeapSize(GetProcessHeap(), 0, block), 300u);
  platform::windows::releaseBlock(block);
}

}  // namespace
