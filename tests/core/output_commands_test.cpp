// writeRelayOutput, writeRelayOutputAll and readRelayData.
#include <array>

#include "sim_fixture.h"

namespace mirdane::test {
namespace {

// Each test starts with three open boards: one with five outputs, one with nine, and a second
// five-output board whose handle serves as a live handle for the wrong slot. The tests leave these
// handles open; the base TearDown detaches the library, which closes them.
class OutputCommandsTest : public SimTest {
 protected:
  void SetUp() override {
    // The base SetUp has to run first, because it resets the simulated machine and would discard
    // boards plugged in earlier.
    SimTest::SetUp();
    path0 = plug(0, 1);
    path1 = plug(1, 1);
    plug(0, 2);
    h0 = openMirdane(nullptr, 0, 1);
    h1 = openMirdane(nullptr, 1, 1);
    hOther = openMirdane(nullptr, 0, 2);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use the three
    // handles without checking them.
    ASSERT_NE(h0, nullptr);
    ASSERT_NE(h1, nullptr);
    ASSERT_NE(hOther, nullptr);
  }

  MirdaneHandle handleOf(int series) const { return series == 0 ? h0 : h1; }

  std::u16string path0, path1;
  MirdaneHandle h0 = nullptr, h1 = nullptr, hOther = nullptr;
};

// Which handle a case passes.
enum class Given { good, null, otherSlots, invalid };

MirdaneHandle pick(Given given, MirdaneHandle good, MirdaneHandle other) {
  switch (given) {
    case Given::good:
      return good;
    case Given::null:
      return nullptr;
    case Given::otherSlots:
      return other;
    case Given::invalid:
      return platform::noChannel();
  }
  return nullptr;
}

TEST_F(OutputCommandsTest, WriteRelayOutputChecksInOrder) {
  struct Case {
    std::int32_t series, board, output;
    Given given;
  };
  // Each row breaks one thing: the address, the output or the handle. Outputs run from 1 to 5 on
  // series 0 and from 1 to 9 on series 1, so 6 and 10 are the first values too high. Output 9 in
  // the last row is valid, which leaves the NULL handle as the reason.
  const Case refused[] = {
      {2, 1, 1, Given::good},       {-1, 1, 1, Given::good},   {0, 0, 1, Given::good},
      {0, 6, 1, Given::good},       {0, 1, 0, Given::good},    {0, 1, 6, Given::good},
      {0, 1, -1, Given::good},      {1, 1, 10, Given::good},   {0, 1, 1, Given::null},
      {0, 1, 1, Given::otherSlots}, {0, 1, 1, Given::invalid}, {1, 1, 9, Given::null},
  };
  const int before = sim::callsMade();
  for (const Case& c : refused) {
    const MirdaneHandle h = pick(c.given, c.series == 1 ? h1 : h0, hOther);
    EXPECT_EQ(writeRelayOutput(h, c.series, c.board, c.output, 1), -1)
        << c.series << "/" << c.board << " output " << c.output;
  }
  EXPECT_EQ(sim::callsMade(), before);  // none of them reached the platform
}

TEST_F(OutputCommandsTest, WriteRelayOutputRequests) {
  struct Case {
    std::int32_t series, output;
    std::uint8_t state;
    Bytes request;
  };
  // A request holds 0x00, 0x33, the output number less 1 and the state reduced to 0 or 1, and is
  // 0xFF after that. Output 2 with state 0x80 therefore ends in 0x01, 0x01.
  const Case cases[] = {
      {0, 3, 1, report({0x00, 0x33, 0x02, 0x01})}, {0, 5, 1, report({0x00, 0x33, 0x04, 0x01})},
      {0, 1, 0, report({0x00, 0x33, 0x00, 0x00})}, {0, 2, 0x80, report({0x00, 0x33, 0x01, 0x01})},
      {1, 9, 1, report({0x00, 0x33, 0x08, 0x01})}, {1, 1, 0xFF, report({0x00, 0x33, 0x00, 0x01})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(writeRelayOutput(handleOf(c.series), c.series, 1, c.output, c.state), 0);
    EXPECT_EQ(lastRequest(), c.request) << "series " << c.series << " output " << c.output;
  }
  // The series 0 writes add up: outputs 3 and 5 go on, 1 goes off and 2 goes on, which gives 0, 1,
  // 1, 0, 1.
  EXPECT_EQ(sim::boardState(path0), (Bytes{0, 1, 1, 0, 1}));
}

TEST_F(OutputCommandsTest, WriteRelayOutputAllChecksInOrderAndNormalisesFirst) {
  struct Case {
    std::int32_t series, board, count;
    Given given;
    bool normalised;
  };
  // The count has to equal the series' own output count, so 9 is refused on series 0 and 5 on
  // series 1. A bad address or count leaves the array alone, but a bad handle is refused only
  // after the values have been normalised, so the caller's array changes although the call returns
  // -1.
  const Case cases[] = {
      {2, 1, 5, Given::good, false},   {0, 0, 5, Given::good, false},
      {0, 1, 9, Given::good, false},   {1, 1, 5, Given::good, false},
      {0, 1, 0, Given::good, false},   {0, 1, -5, Given::good, false},
      {0, 1, 5, Given::null, true},    {0, 1, 5, Given::otherSlots, true},
      {0, 1, 5, Given::invalid, true}, {1, 1, 9, Given::null, true},
  };
  const int before = sim::callsMade();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.series << "/" << c.board << " count " << c.count);
    std::array<std::uint8_t, 12> values = {0, 7, 0, 255, 1, 0x80, 2, 0, 3, 0xAA, 0xBB, 0xCC};
    const MirdaneHandle h = pick(c.given, c.series == 1 ? h1 : h0, hOther);
    EXPECT_EQ(writeRelayOutputAll(h, c.series, c.board, values.data(), c.count), -1);
    const std::array<std::uint8_t, 12> untouched = {0, 7, 0, 255,  1,    0x80,
                                                    2, 0, 3, 0xAA, 0xBB, 0xCC};
    std::array<std::uint8_t, 12> expected = untouched;
    if (c.normalised) {
      // With count 5 the expected array starts 0, 1, 0, 1, 1, while the 0x80 at index 5 stays as
      // it was. Rows that get here have a count of 5 or 9, so the negative count does not reach
      // the loop.
      for (int k = 0; k < c.count; ++k)
        expected[std::size_t(k)] = untouched[std::size_t(k)] ? 1 : 0;
    }
    EXPECT_EQ(values, expected);
  }
  // NULL values: refused before any other effect.
  EXPECT_EQ(writeRelayOutputAll(h0, 0, 1, nullptr, 5), -1);
  EXPECT_EQ(writeRelayOutputAll(nullptr, 0, 1, nullptr, 5), -1);
  EXPECT_EQ(sim::callsMade(), before);
}

TEST_F(OutputCommandsTest, WriteRelayOutputAllRequests) {
  std::uint8_t five[5] = {0, 7, 0, 255, 1};
  ASSERT_EQ(writeRelayOutputAll(h0, 0, 1, five, 5), 0);
  // After 0x32 come the count and one byte for each output. The 7 and the 255 go out as 1, and the
  // next check finds the same change in the caller's array.
  EXPECT_EQ(lastRequest(), report({0x00, 0x32, 0x05, 0x00, 0x01, 0x00, 0x01, 0x01}));
  EXPECT_EQ(Bytes(five, five + 5), (Bytes{0, 1, 0, 1, 1}));
  EXPECT_EQ(sim::boardState(path0), (Bytes{0, 1, 0, 1, 1}));

  std::uint8_t nine[9] = {1, 0, 0, 0, 0, 0, 0, 0, 1};
  ASSERT_EQ(writeRelayOutputAll(h1, 1, 1, nine, 9), 0);
  EXPECT_EQ(lastRequest(), report({0x00, 0x32, 0x09, 1, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST_F(OutputCommandsTest, ReadRelayDataChecksInOrderAndClearsFirst) {
  struct Case {
    std::int32_t series, board, length;
    Given given;
    bool cleared;
  };
  // A read may ask for fewer bytes than the board has outputs, so length 3 is valid on series 0
  // and 6 is not, whereas a write needs the exact count. The buffer is cleared once address and
  // length have passed, before the handle is checked.
  const Case cases[] = {
      {2, 1, 5, Given::good, false},   {0, 6, 5, Given::good, false},
      {0, 1, 0, Given::good, false},   {0, 1, -1, Given::good, false},
      {0, 1, 6, Given::good, false},   {1, 1, 10, Given::good, false},
      {0, 1, 3, Given::null, true},    {1, 1, 9, Given::otherSlots, true},
      {0, 1, 5, Given::invalid, true},
  };
  const int before = sim::callsMade();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.series << "/" << c.board << " length " << c.length);
    std::array<std::uint8_t, 12> buffer;
    buffer.fill(0xAA);
    const MirdaneHandle h = pick(c.given, c.series == 1 ? h1 : h0, hOther);
    EXPECT_EQ(readRelayData(h, c.series, c.board, buffer.data(), c.length), -1);
    for (std::size_t k = 0; k < buffer.size(); ++k) {
      // A length of -1 becomes the largest size_t value in this cast, so it is cleared being false
      // that keeps such a row from expecting zeros throughout.
      const bool inside = c.cleared && k < static_cast<std::size_t>(c.length);
      EXPECT_EQ(buffer[k], inside ? 0x00 : 0xAA) << k;
    }
  }
  EXPECT_EQ(readRelayData(h0, 0, 1, nullptr, 5), -1);
  EXPECT_EQ(sim::callsMade(), before);
}

TEST_F(OutputCommandsTest, ReadRelayDataReturnsTheStateBytesUnchanged) {
  // Reads hand back the board's bytes as they are: 0x7F stays 0x7F and is not reduced to 1 as a
  // written state would be.
  sim::setBoardState(path1, {0x01, 0x00, 0x7F, 0x80, 0xFF, 0x02, 0x03, 0x04, 0x05});
  std::array<std::uint8_t, 10> buffer;
  buffer.fill(0xAA);
  ASSERT_EQ(readRelayData(h1, 1, 1, buffer.data(), 3), 0);
  EXPECT_EQ(lastRequest(), report({0x00, 0x31, 0x09}));  // whatever the length
  EXPECT_EQ(Bytes(buffer.begin(), buffer.end()),
            (Bytes{0x01, 0x00, 0x7F, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}));
  ASSERT_EQ(readRelayData(h1, 1, 1, buffer.data(), 9), 0);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 9),
            (Bytes{0x01, 0x00, 0x7F, 0x80, 0xFF, 0x02, 0x03, 0x04, 0x05}));

  sim::setBoardState(path0, {5, 4, 3, 2, 1});
  ASSERT_EQ(readRelayData(h0, 0, 1, buffer.data(), 5), 0);
  EXPECT_EQ(lastRequest(), report({0x00, 0x31, 0x05}));
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 5), (Bytes{5, 4, 3, 2, 1}));
}

// Each command against each way a board can fail: -1, the buffer still zero, the channel kept,
// the handle usable again once the board behaves.
TEST_F(OutputCommandsTest, FailedExchangesAndRefusedReplies) {
  struct Case {
    const char* name;
    sim::BoardBehaviour how;
    bool writesFail, readFails;
  };
  sim::BoardBehaviour noWrite, noRead, silent, slowWrite, late, echo, status, count, id;
  noWrite.failWrite = true;
  noRead.failRead = true;
  silent.neverAnswers = true;
  slowWrite.writeTimesOut = true;
  late.lateReplies = 1;
  echo.echoOffset = 1;
  status.status = 1;
  count.reportedOutputCount = 9;
  id.reportId = 0x42;
  const Case cases[] = {{"write fails", noWrite, true, true},
                        {"read fails", noRead, true, true},
                        {"never answers", silent, true, true},
                        {"write times out", slowWrite, true, true},
                        {"late reply", late, true, true},
                        {"wrong echo", echo, true, true},
                        {"status 1 (examined only for writes)", status, true, false},
                        {"wrong count (examined only for reads)", count, false, true},
                        {"report id not 0 (never examined)", id, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int command = 0; command < 3; ++command) {
      SCOPED_TRACE(command);
      // Set again for each command, because the previous round ended by restoring normal behaviour
      // and the late case delays a single reply.
      sim::setBehaviour(path0, c.how);
      std::uint8_t values[5] = {1, 0, 1, 0, 1};
      std::uint8_t buffer[5] = {9, 9, 9, 9, 9};
      const std::uint64_t waitedBefore = sim::simulatedWaitMilliseconds();
      int result = 0;
      bool shouldFail = c.writesFail;
      if (command == 0) result = writeRelayOutput(h0, 0, 1, 1, 1);
      if (command == 1) result = writeRelayOutputAll(h0, 0, 1, values, 5);
      if (command == 2) {
        result = readRelayData(h0, 0, 1, buffer, 5);
        shouldFail = c.readFails;
        if (result != 0) {
          EXPECT_EQ(Bytes(buffer, buffer + 5), Bytes(5, 0));
        }
      }
      EXPECT_EQ(result, shouldFail ? -1 : 0);
      // A board that never answers costs at most one bound for the write and one for the read.
      EXPECT_LE(sim::simulatedWaitMilliseconds() - waitedBefore, 2 * kWaitBoundMilliseconds);
      EXPECT_TRUE(sim::channelIsOpen(h0));
      EXPECT_EQ(slot(0, 1).channel.handle, h0);
      EXPECT_EQ(slot(0, 1).isOpen, 1);

      sim::setBehaviour(path0, {});
      // In the late case an old reply is still waiting on the channel at this point, so the
      // follow-up commands have to get past it as well.
      EXPECT_EQ(writeRelayOutput(h0, 0, 1, 2, 1), 0);  // still usable
      EXPECT_EQ(readRelayData(h0, 0, 1, buffer, 5), 0);
    }
  }
  EXPECT_TRUE(consistent());
}

TEST_F(OutputCommandsTest, StaleLateReplyIsDrainedBeforeTheNextCommand) {
  sim::BoardBehaviour late;
  late.lateReplies = 1;
  sim::setBehaviour(path0, late);
  // A result of -1 does not mean the output was left alone: the board carried out this write and
  // only its reply came late. The read below therefore finds output 4 on.
  EXPECT_EQ(writeRelayOutput(h0, 0, 1, 4, 1), -1);  // its 0x33 echo arrives after the read
  std::uint8_t buffer[5];
  // Were the stale echo taken as this read's reply, the call would fail.
  ASSERT_EQ(readRelayData(h0, 0, 1, buffer, 5), 0);
  EXPECT_EQ(Bytes(buffer, buffer + 5), (Bytes{0, 0, 0, 1, 0}));
  const auto log = sim::callLog();
  const std::string h = sim::channelLabel(h0);
  // The order is what counts: discarding before the write removes the old reply, while discarding
  // after it could throw away the answer to this request and leave the read waiting.
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
            (std::vector<std::string>{"discardPendingReports " + h, "writeReport " + h,
                                      "readReport " + h}));
}

TEST_F(OutputCommandsTest, CommandsOnDifferentBoardsGoToTheirOwnChannels) {
  std::uint8_t nine[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  ASSERT_EQ(writeRelayOutputAll(h1, 1, 1, nine, 9), 0);
  ASSERT_EQ(writeRelayOutput(h0, 0, 1, 5, 1), 0);
  EXPECT_EQ(sim::boardState(path1), Bytes(9, 1));
  EXPECT_EQ(sim::boardState(path0), (Bytes{0, 0, 0, 0, 1}));
  const auto ex = sim::exchanges();
  // The opens in SetUp have already recorded exchanges, so these are indexed from the end: the
  // series 1 command is second to last and the series 0 command last.
  EXPECT_EQ(ex[ex.size() - 2].path, path1);
  EXPECT_EQ(ex.back().path, path0);
}

}  // namespace
}  // namespace mirdane::test
