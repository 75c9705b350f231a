// Reports: request layouts, reply checks, the exchange and opening a channel; the board tables.
#include "board/board_report.h"

#include <algorithm>
#include <cstring>

#include "board/board_tables.h"
#include "board/exchange.h"
#include "sim_fixture.h"

namespace mirdane::test {
namespace {

Bytes bytesOf(const BoardReport& r) { return Bytes(r.bytes.begin(), r.bytes.end()); }

// Copies exactly kReportBytes whatever the size of b, so b must hold at least that many bytes; a
// shorter vector would be read past its end.
BoardReport reportOf(const Bytes& b) {
  BoardReport r;
  std::memcpy(r.bytes.data(), b.data(), kReportBytes);
  return r;
}

TEST(BoardTables, FragmentsAndOutputCounts) {
  const char* expected[2][5] = {{"Vid_6B4D&Pid_1A21", "Vid_6B4D&Pid_1A32", "Vid_6B4D&Pid_1A33",
                                 "Vid_6B4D&Pid_1A34", "Vid_6B4D&Pid_1A35"},
                                {"Vid_6B4D&Pid_1A22", "Vid_6B4D&Pid_1A36", "Vid_6B4D&Pid_1A37",
                                 "Vid_6B4D&Pid_1A38", "Vid_6B4D&Pid_1A39"}};
  for (int s = 0; s < 2; ++s) {
    // b counts from zero while board numbers start at one, so [0][1] holds the fragment of series
    // 0, board 2.
    for (int b = 0; b < 5; ++b) {
      EXPECT_STREQ(kBoardIdTable[s][b], expected[s][b]);
      // The text is 17 characters long, so index 17 is its terminator, and the rest of the
      // fixed-size entry must be zero too.
      for (int pad = 17; pad < kFragmentBytes; ++pad) EXPECT_EQ(kBoardIdTable[s][b][pad], '\0');
    }
  }
  EXPECT_EQ(kOutputCountTable[0], 5);
  EXPECT_EQ(kOutputCountTable[1], 9);
}

TEST(BoardTables, BoardAddress) {
  struct Case {
    std::int32_t series, board;
    bool valid;
  };
  // Both sides of each limit: series 0 and 1, boards 1 to 5. The 32-bit extremes are there because
  // a check that first did arithmetic on its arguments could overflow.
  const Case cases[] = {{0, 1, true},   {0, 5, true},          {1, 1, true},         {1, 5, true},
                        {0, 0, false},  {0, 6, false},         {2, 1, false},        {-1, 1, false},
                        {1, -1, false}, {INT32_MIN, 1, false}, {0, INT32_MAX, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(isBoardAddress(c.series, c.board), c.valid) << c.series << "/" << c.board;
  }
}

TEST(BoardReportRequests, ByteForByte) {
  const std::uint8_t allS1[9] = {1, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::uint8_t allS0[5] = {0, 1, 0, 1, 1};
  struct Case {
    const char* name;
    BoardReport request;
    Bytes expected;
  };
  // Byte 1 is the command. A single write sends the output's number less one in byte 2, so output
  // 5 goes out as 0x04, and the wanted state in byte 3. A write of all outputs sends the count in
  // byte 2 and the states from byte 3 on.
  const Case cases[] = {
      {"probe", probeRequest(), report({0x00, 0x31})},
      {"read state s0", readStateRequest(0), report({0x00, 0x31, 0x05})},
      {"read state s1", readStateRequest(1), report({0x00, 0x31, 0x09})},
      {"write one output 5 on", writeOneRequest(5, true), report({0x00, 0x33, 0x04, 0x01})},
      {"write one output 1 off", writeOneRequest(1, false), report({0x00, 0x33, 0x00, 0x00})},
      {"write one output 9 on", writeOneRequest(9, true), report({0x00, 0x33, 0x08, 0x01})},
      {"write all s1", writeAllRequest(allS1, 9),
       report({0x00, 0x32, 0x09, 1, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"write all s0", writeAllRequest(allS0, 5), report({0x00, 0x32, 0x05, 0, 1, 0, 1, 1})},
  };
  for (const Case& c : cases) EXPECT_EQ(bytesOf(c.request), c.expected) << c.name;
  // Counted in the library's own output: 61 and 53 filler bytes after the named ones.
  const Bytes one = bytesOf(writeOneRequest(5, true));
  const Bytes all = bytesOf(writeAllRequest(allS1, 9));
  ASSERT_EQ(one.size(), 65u);
  ASSERT_EQ(all.size(), 65u);
  EXPECT_EQ(std::count(one.begin() + 4, one.end(), 0xFF), 61);
  EXPECT_EQ(std::count(all.begin() + 12, all.end(), 0xFF), 53);
  // None of the first twelve bytes is 0xFF, so the filler starts right after the ninth state: 3 +
  // 9 = 12, and 65 - 12 = 53.
  EXPECT_EQ(std::count(all.begin(), all.begin() + 12, 0xFF), 0);
}

TEST(BoardReportReplies, Checks) {
  struct Case {
    const char* name;
    Bytes reply;
    bool stateS0, stateS1, acceptedOne, acceptedAll;
  };
  // Byte 0 is ignored by both checks, as the rows with ids 7 and FF show. Byte 1 must repeat the
  // command. Byte 2 must be the series' output count in a state reply, but zero in the reply to a
  // write, where 1 means refused.
  const Case cases[] = {
      {"state 5", report({0x00, 0x31, 5}), true, false, false, false},
      {"state 9", report({0x00, 0x31, 9}), false, true, false, false},
      {"state 5, report id 7", report({0x07, 0x31, 5}), true, false, false, false},
      {"state wrong count", report({0x00, 0x31, 6}), false, false, false, false},
      {"echo of another command", report({0x00, 0x32, 5}), false, false, false, false},
      {"write one accepted", report({0x00, 0x33, 0}), false, false, true, false},
      {"write one refused", report({0x00, 0x33, 1}), false, false, false, false},
      {"write all accepted, id FF", report({0xFF, 0x32, 0}), false, false, false, true},
      {"write all refused", report({0x00, 0x32, 1}), false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BoardReport r = reportOf(c.reply);
    EXPECT_EQ(isStateReply(r, 0), c.stateS0);
    EXPECT_EQ(isStateReply(r, 1), c.stateS1);
    EXPECT_EQ(isAcceptedReply(r, CMD_WRITE_ONE), c.acceptedOne);
    EXPECT_EQ(isAcceptedReply(r, CMD_WRITE_ALL), c.acceptedAll);
  }
}

class ExchangeTest : public SimTest {
 protected:
  // The caller owns the returned channel and must close it. EXPECT_NE is used because the ASSERT
  // macros return without a value and do not compile in a function that returns one.
  platform::Channel openOn(const std::u16string& path) {
    const platform::Channel ch = openBoardChannel(path.c_str());
    EXPECT_NE(ch, platform::noChannel());
    return ch;
  }
};

TEST_F(ExchangeTest, DrainsWritesThenReadsWithBoundedWaits) {
  const std::u16string path = plug(0, 1);
  const platform::Channel ch = openOn(path);
  const int before = sim::callsMade();
  BoardReport reply;
  // A pattern that differs from the expected bytes, so the checks on bytes 1 and 2 pass only if
  // the read filled them in.
  reply.bytes.fill(0xAB);
  BoardChannel channel{ch, false};
  ASSERT_TRUE(exchange(channel, readStateRequest(0), reply));
  EXPECT_FALSE(channel.lateReplyDue);
  const auto log = sim::callLog();
  const std::string h = sim::channelLabel(ch);
  EXPECT_EQ(std::vector<std::string>(log.begin() + before, log.end()),
            (std::vector<std::string>{"discardPendingReports " + h, "writeReport " + h,
                                      "readReport " + h}));
  // One wait for the write and one for the read, each bounded at 1000 ms; draining asks for none.
  EXPECT_EQ(sim::waitsRequested(), (std::vector<std::uint32_t>{1000, 1000}));
  EXPECT_EQ(bytesOf(reply)[1], 0x31);
  EXPECT_EQ(bytesOf(reply)[2], 5);
  EXPECT_EQ(sim::exchanges().back().request, report({0x00, 0x31, 0x05}));
  platform::closeChannel(ch);
}

TEST_F(ExchangeTest, FailuresAndTheirCost) {
  struct Case {
    const char* name;
    sim::BoardBehaviour how;
    bool reads;            // a read follows the write
    std::uint64_t waited;  // simulated milliseconds
  };
  sim::BoardBehaviour noWrite, noRead, silent, slowWrite, late;
  noWrite.failWrite = true;
  noRead.failRead = true;
  silent.neverAnswers = true;
  slowWrite.writeTimesOut = true;
  late.lateReplies = 1;
  // A failure reported at once costs no time, a timeout costs one full bound. No read follows a
  // failed write, so no case here reaches two bounds.
  const Case cases[] = {{"write fails", noWrite, false, 0},
                        {"read fails", noRead, true, 0},
                        {"never answers", silent, true, 1000},
                        {"write times out", slowWrite, false, 1000},
                        {"late reply", late, true, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the log and the simulated clock, so the call counts and waits below belong to this
    // case alone.
    sim::reset();
    const std::u16string path = plug(0, 1, c.how);
    const platform::Channel ch = openOn(path);
    BoardReport reply;
    BoardChannel channel{ch, false};
    EXPECT_FALSE(exchange(channel, probeRequest(), reply));
    EXPECT_TRUE(channel.lateReplyDue) << "a failed exchange's reply may still come";
    EXPECT_EQ(callsStartingWith("readReport"), c.reads ? 1 : 0);
    EXPECT_EQ(sim::simulatedWaitMilliseconds(), c.waited);
    EXPECT_LE(sim::simulatedWaitMilliseconds(), 2 * kWaitBoundMilliseconds);
    EXPECT_TRUE(sim::channelIsOpen(ch));  // an exchange never closes its channel
    platform::closeChannel(ch);
  }
}

TEST_F(ExchangeTest, StaleReplyIsDrainedBeforeTheNextRequest) {
  sim::BoardBehaviour late;
  late.lateReplies = 1;
  const std::u16string path = plug(0, 1, late);
  const platform::Channel ch = openOn(path);
  BoardReport reply;
  BoardChannel channel{ch, false};
  EXPECT_FALSE(exchange(channel, writeOneRequest(1, true), reply));  // 0x33 comes late
  // The drain at the start of this exchange throws away the late reply. Without it the read would
  // return that echo, whose byte 1 is not 0x31, and isStateReply would reject it.
  ASSERT_TRUE(exchange(channel, readStateRequest(0), reply));
  EXPECT_TRUE(isStateReply(reply, 0));  // not the stale 0x33 echo
  EXPECT_EQ(bytesOf(reply)[3], 1);      // and the late write did take effect
  platform::closeChannel(ch);
}

TEST_F(ExchangeTest, OpenBoardChannelJudgesTheOpen) {
  struct Case {
    const char* name;
    sim::OpenFault fault;
    bool natural;  // the open fails as the system reports it, no handle
    bool usable;
    int closes;  // channels the open had to close itself
  };
  // An open that reports failure yet hands back a live handle must be closed inside
  // openBoardChannel, or the handle leaks; hence one close. NULL and the invalid handle leave
  // nothing to close.
  const Case cases[] = {{"normal", sim::OpenFault::none, false, true, 0},
                        {"reported failed", sim::OpenFault::reportedFailed, false, false, 1},
                        {"success but NULL", sim::OpenFault::nullHandle, false, false, 0},
                        {"success but invalid", sim::OpenFault::invalidHandle, false, false, 0},
                        {"open fails", sim::OpenFault::none, true, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::reset();
    const std::u16string path = plug(1, 2);
    sim::setOpenFault(c.fault);
    if (c.natural) sim::failCall("openChannel", 0);
    const platform::Channel ch = openBoardChannel(path.c_str());
    EXPECT_EQ(ch != platform::noChannel(), c.usable);
    // Failure comes back as noChannel(), even when the system gave NULL, so callers need to
    // compare with one value only.
    EXPECT_NE(ch, nullptr);
    EXPECT_EQ(sim::counters().channelsClosed, c.closes);
    EXPECT_TRUE(sim::errors().empty());
    if (c.usable) platform::closeChannel(ch);
    EXPECT_EQ(sim::openChannelCount(), 0);
  }
  const std::u16string unknown = u"\\\\?\\nowhere";
  EXPECT_EQ(openBoardChannel(unknown.c_str()), platform::noChannel());
}

}  // namespace
}  // namespace mirdane::test
