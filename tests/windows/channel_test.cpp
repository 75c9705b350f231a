// The Windows channel operations on their own, against simulated boards behind named pipes.
#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <string>

#include "import_hook.h"
#include "pipe_board.h"
#include "platform/platform.h"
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
    ASSERT_TRUE(opened.lastErrorClear);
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
  EXPECT_TRUE(opened.lastErrorClear);
  ASSERT_NE(opened.channel, platform::noChannel());
  ASSERT_NE(opened.channel, nullptr);
  platform::closeChannel(opened.channel);
  EXPECT_TRUE(board.waitFor([&] { return board.closedConnections().size() == 1; }));
}

TEST(OpenChannel, MissingPathLeavesAnErrorAndNoChannel) {
  const std::wstring missing = L"\\\\.\\pipe\\mirdane-test-nobody-listens";
  const platform::OpenedChannel opened = platform::openChannel(asPath(missing));
  EXPECT_FALSE(opened.lastErrorClear);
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
