// openMirdane and closeMirdane.
#include "sim_fixture.h"

namespace mirdane::test {
namespace {

using OpenCloseTest = SimTest;

// Each pair breaks a single bound: series must be 0 or 1, board 1 to 5. Boards 0 and 6 matter
// under the numbering series * 5 + board - 1: (0, 6) would give 5, the slot of series 1 board 1,
// and (1, 0) would give 4, the slot of series 0 board 5, so a check on that number alone would let
// both through.
const std::pair<int, int> kBadAddresses[] = {{2, 1}, {-1, 1}, {0, 0},         {0, 6},
                                             {1, 0}, {1, 6},  {INT32_MAX, 1}, {0, INT32_MIN}};

TEST_F(OpenCloseTest, BadAddressIsRefusedBeforeAnyPlatformCall) {
  sim::installDemoBoards();
  for (auto [s, b] : kBadAddresses) {
    EXPECT_EQ(openMirdane(nullptr, s, b), nullptr) << s << "/" << b;
    EXPECT_EQ(closeMirdane(reinterpret_cast<MirdaneHandle>(0x5110), s, b), -1) << s << "/" << b;
  }
  EXPECT_EQ(sim::callsMade(), 0);
}

TEST_F(OpenCloseTest, OpenReturnsTheSlotsChannel) {
  const std::u16string path = plug(1, 4);
  const MirdaneHandle h = openMirdane(reinterpret_cast<MirdaneHandle>(0x1234), 1, 4);  // ignored
  ASSERT_NE(h, nullptr);
  EXPECT_NE(h, platform::noChannel());
  EXPECT_EQ(slot(1, 4).channel.handle, h);
  EXPECT_EQ(slot(1, 4).isOpen, 1);
  EXPECT_EQ(recordedPath(slot(1, 4)), path);
  EXPECT_TRUE(consistent());
  EXPECT_EQ(sim::openChannelCount(), 1);
}

TEST_F(OpenCloseTest, OpeningTwiceGivesTheSameHandleAndOneChannel) {
  plug(0, 2);
  const MirdaneHandle h = openMirdane(nullptr, 0, 2);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(openMirdane(nullptr, 0, 2), h);
  EXPECT_EQ(openMirdane(nullptr, 0, 2), h);
  EXPECT_EQ(sim::openChannelCount(), 1);
  // The first open's probe channel and the caller's; re-opens probe through the caller's.
  EXPECT_EQ(sim::counters().channelsOpened, 2);
}

TEST_F(OpenCloseTest, CloseThenEverythingWithTheOldHandleFails) {
  const std::u16string path = plug(0, 1);
  const MirdaneHandle h = openMirdane(nullptr, 0, 1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(closeMirdane(h, 0, 1), 0);
  EXPECT_FALSE(sim::channelIsOpen(h));
  EXPECT_EQ(slot(0, 1).channel.handle, platform::noChannel());
  EXPECT_EQ(slot(0, 1).isOpen, 0);
  EXPECT_EQ(recordedPath(slot(0, 1)), path);  // the path stays recorded

  // Taken after the close, so the four calls below have to be refused by comparing the handle with
  // the slot, which now holds noChannel(). Passing a closed handle on would be wrong even if the
  // platform call failed, since the system may reuse the value for something else.
  const int before = sim::callsMade();
  std::uint8_t values[5] = {1, 1, 1, 1, 1};
  std::uint8_t buffer[5] = {};
  EXPECT_EQ(closeMirdane(h, 0, 1), -1);
  EXPECT_EQ(writeRelayOutput(h, 0, 1, 1, 1), -1);
  EXPECT_EQ(writeRelayOutputAll(h, 0, 1, values, 5), -1);
  EXPECT_EQ(readRelayData(h, 0, 1, buffer, 5), -1);
  EXPECT_EQ(sim::callsMade(), before);
  EXPECT_EQ(sim::counters().channelsClosed, 2);  // the probe's and the caller's, once each
}

TEST_F(OpenCloseTest, CloseRefusesWrongHandlesAndChangesNothing) {
  plug(0, 1);
  plug(0, 2);
  const MirdaneHandle h1 = openMirdane(nullptr, 0, 1);
  const MirdaneHandle h2 = openMirdane(nullptr, 0, 2);
  ASSERT_NE(h1, nullptr);
  ASSERT_NE(h2, nullptr);
  const int before = sim::callsMade();
  EXPECT_EQ(closeMirdane(h1, 0, 2), -1);  // series 0 board 1's handle, board 2's arguments
  EXPECT_EQ(closeMirdane(nullptr, 0, 1), -1);
  EXPECT_EQ(closeMirdane(platform::noChannel(), 0, 1), -1);
  EXPECT_EQ(closeMirdane(h1, 0, 3), -1);  // a slot with no channel
  // The empty slot itself stores noChannel(), so a bare comparison of the stored and the given
  // handle would match here. The value has to be refused on its own account, or closing an empty
  // slot would report success.
  EXPECT_EQ(closeMirdane(platform::noChannel(), 0, 3), -1);
  EXPECT_EQ(closeMirdane(nullptr, 0, 3), -1);
  EXPECT_EQ(sim::callsMade(), before);
  EXPECT_EQ(slot(0, 1).channel.handle, h1);
  EXPECT_EQ(slot(0, 2).channel.handle, h2);
  EXPECT_EQ(slot(0, 1).isOpen, 1);
  EXPECT_EQ(slot(0, 2).isOpen, 1);
  EXPECT_EQ(closeMirdane(h2, 0, 2), 0);
  EXPECT_EQ(closeMirdane(h1, 0, 1), 0);
}

// Clearing isOpen by hand breaks the table's rule that isOpen is 0 exactly when the slot holds
// noChannel(). The close at the end restores the rule, which the fixture's TearDown check needs.
TEST_F(OpenCloseTest, HandleRuleDoesNotConsultIsOpen) {
  plug(0, 1);
  const MirdaneHandle h = openMirdane(nullptr, 0, 1);
  ASSERT_NE(h, nullptr);
  slot(0, 1).isOpen = 0;  // only the stored handle counts
  EXPECT_EQ(writeRelayOutput(h, 0, 1, 1, 1), 0);
  EXPECT_EQ(closeMirdane(h, 0, 1), 0);
}

TEST_F(OpenCloseTest, UnpluggedBoardLosesItsChannel) {
  const std::u16string path = plug(0, 5);
  const MirdaneHandle h = openMirdane(nullptr, 0, 5);
  ASSERT_NE(h, nullptr);
  sim::removeInterface(path);
  EXPECT_EQ(writeRelayOutput(h, 0, 5, 1, 1), -1);  // I/O fails; the handle stays valid
  EXPECT_EQ(slot(0, 5).channel.handle, h);
  // The re-open is what settles the loss: it no longer finds the interface, closes the held
  // channel, empties the slot and returns NULL. The failed write above left all of that alone.
  EXPECT_EQ(openMirdane(nullptr, 0, 5), nullptr);
  EXPECT_FALSE(sim::channelIsOpen(h));
  EXPECT_EQ(callsStartingWith("closeChannel " + sim::channelLabel(h)), 1);
  EXPECT_EQ(slot(0, 5).channel.handle, platform::noChannel());
  EXPECT_EQ(slot(0, 5).isOpen, 0);
  // The path is cleared too, unlike after closeMirdane, which leaves it recorded.
  EXPECT_EQ(recordedPath(slot(0, 5)), u"");
  EXPECT_EQ(closeMirdane(h, 0, 5), -1);

  sim::addInterface({sim::boardHardwareIds(0, 5), path});  // plugged back in
  const MirdaneHandle again = openMirdane(nullptr, 0, 5);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, h);
  EXPECT_EQ(writeRelayOutput(again, 0, 5, 1, 1), 0);
}

TEST_F(OpenCloseTest, BoardThatStoppedAnsweringLosesItsChannel) {
  const std::u16string path = plug(1, 2);
  const MirdaneHandle h = openMirdane(nullptr, 1, 2);
  ASSERT_NE(h, nullptr);
  // The interface stays listed here, in contrast to the unplugged board, so the loss shows only
  // when the probe through the held channel gets no reply. The behaviour is set after the first
  // open, which needs a board that answers.
  sim::BoardBehaviour silent;
  silent.neverAnswers = true;
  sim::setBehaviour(path, silent);
  EXPECT_EQ(openMirdane(nullptr, 1, 2), nullptr);
  EXPECT_FALSE(sim::channelIsOpen(h));
  EXPECT_EQ(slot(1, 2).isOpen, 0);
  EXPECT_EQ(callsStartingWith("closeChannel " + sim::channelLabel(h)), 1);
}

TEST_F(OpenCloseTest, BoardOfTheWrongSeriesCannotBeOpened) {
  // The identifier fits the address but the reply does not: a series 0 board must report five
  // outputs and a series 1 board nine. Each board is therefore probed and passed over, and no
  // channel is opened for the caller.
  plugTwin(1, 1, 5, u"five-output board at a nine-output identifier");
  plugTwin(0, 4, 9, u"nine-output board at a five-output identifier");
  EXPECT_EQ(openMirdane(nullptr, 1, 1), nullptr);
  EXPECT_EQ(openMirdane(nullptr, 0, 4), nullptr);
  EXPECT_EQ(sim::counters().channelsOpened, 2);  // the probes only
}

TEST_F(OpenCloseTest, NoBoardPresent) {
  EXPECT_EQ(openMirdane(nullptr, 0, 1), nullptr);
  EXPECT_EQ(sim::counters().channelsOpened, 0);
  EXPECT_EQ(sim::counters().listingsBegun, 1);
}

TEST_F(OpenCloseTest, CallersOpenJudgedAFailureClosesItsHandleOnce) {
  struct Case {
    const char* name;
    sim::OpenFault fault;
    bool natural;
    int channelsOpened;  // probe + caller's, when the caller's open returned a channel
  };
  // With reportedFailed the platform still hands over a channel, so it has to be closed although
  // the open counts as failed: the probe's plus the caller's makes 2. The other rows yield no
  // channel for the caller, which leaves the probe's alone.
  const Case cases[] = {
      {"reported failed", sim::OpenFault::reportedFailed, false, 2},
      {"success but NULL", sim::OpenFault::nullHandle, false, 1},
      {"success but INVALID_HANDLE_VALUE", sim::OpenFault::invalidHandle, false, 1},
      {"open fails", sim::OpenFault::none, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The exact counts below and the open numbered 1 are both counted from this reset, so the
    // cases do not add up. The previous case closed its handle, so nothing is still open at this
    // point.
    sim::reset();
    loadLibrary();
    const std::u16string path = plug(0, 1);
    // Open 0 is the probe's, open 1 the caller's.
    if (c.natural) {
      sim::failCall("openChannel", 1);
    } else {
      sim::openFaultAt(1, c.fault);
    }
    EXPECT_EQ(openMirdane(nullptr, 0, 1), nullptr);
    EXPECT_EQ(slot(0, 1).channel.handle, platform::noChannel());
    EXPECT_EQ(slot(0, 1).isOpen, 0);
    EXPECT_EQ(recordedPath(slot(0, 1)), path);  // as findBoard left it
    EXPECT_EQ(sim::counters().channelsOpened, c.channelsOpened);
    EXPECT_EQ(sim::counters().channelsClosed, c.channelsOpened);  // each exactly once
    EXPECT_TRUE(consistent());

    const MirdaneHandle h = openMirdane(nullptr, 0, 1);  // fine the next time
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(closeMirdane(h, 0, 1), 0);
    EXPECT_TRUE(consistent());
  }
}

TEST_F(OpenCloseTest, OwnChannelFailsAndATwinAnswersLater) {
  const std::u16string first = plugTwin(0, 1, 5, u"first");
  const MirdaneHandle h = openMirdane(nullptr, 0, 1);
  ASSERT_NE(h, nullptr);
  const std::u16string twin = plugTwin(0, 1, 5, u"twin");
  sim::BoardBehaviour noWrite;
  // A failing write makes the probe through h fail, so that channel is closed and the slot moves
  // to the twin with a new one. A reply that arrives but is refused is treated differently, as the
  // next test shows: there the handle stays.
  noWrite.failWrite = true;
  sim::setBehaviour(first, noWrite);
  const MirdaneHandle fresh = openMirdane(nullptr, 0, 1);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, h);
  EXPECT_FALSE(sim::channelIsOpen(h));
  EXPECT_EQ(recordedPath(slot(0, 1)), twin);
  EXPECT_EQ(writeRelayOutput(fresh, 0, 1, 2, 1), 0);
  EXPECT_EQ(sim::boardState(twin)[1], 1);
}

// Whichever twin answers, the open board keeps its handle, and the slot goes on naming the board
// that handle reaches.
TEST_F(OpenCloseTest, ReopenWithTwoBoardsSharingTheIdentifierKeepsTheHandle) {
  const std::u16string first = plugTwin(1, 5, 9, u"first");
  const std::u16string second = plugTwin(1, 5, 9, u"second");
  const MirdaneHandle h = openMirdane(nullptr, 1, 5);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(openMirdane(nullptr, 1, 5), h);  // the open one answers first
  EXPECT_EQ(recordedPath(slot(1, 5)), first);

  sim::BoardBehaviour refuses;
  // The first board has nine outputs and now claims five, so its reply is refused. The exchange
  // itself worked, though, and the channel still reaches that board, so recording the twin's path
  // would make the slot name a board its handle does not reach.
  refuses.reportedOutputCount = 5;
  sim::setBehaviour(first, refuses);  // the open one gives a refused reply, the other answers
  EXPECT_EQ(openMirdane(nullptr, 1, 5), h);
  EXPECT_EQ(recordedPath(slot(1, 5)), first);
  EXPECT_TRUE(consistent());
  EXPECT_EQ(sim::openChannelCount(), 1);
  // Writes do not examine the reported count, so output 9 can still be switched on a board whose
  // probe reply is refused.
  EXPECT_EQ(writeRelayOutput(h, 1, 5, 9, 1), 0);  // still the first board's channel
  EXPECT_EQ(sim::exchanges().back().path, first);
}

// Board A is open; its twin B, with the same identifier, is listed ahead of it. A re-open while A
// is healthy probes B through a fresh channel and A once through the caller's channel, and keeps
// A. When A then falls silent, the next open hands out a channel to B.
TEST_F(OpenCloseTest, TwinListedAheadAnswersFirstAndTheOpenBoardKeepsItsPath) {
  const std::u16string twin = plugTwin(0, 2, 5, u"b");
  const std::u16string board = plugTwin(0, 2, 5, u"a");
  // The twin is listed first, so it has to be silent for the first open to pass it over and settle
  // on the other board.
  sim::BoardBehaviour silent;
  silent.neverAnswers = true;
  sim::setBehaviour(twin, silent);
  const MirdaneHandle h = openMirdane(nullptr, 0, 2);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(recordedPath(slot(0, 2)), board);
  sim::setBehaviour(twin, {});

  const int opensBefore = sim::counters().channelsOpened;
  const std::size_t exchangesBefore = sim::exchanges().size();
  EXPECT_EQ(openMirdane(nullptr, 0, 2), h);
  EXPECT_EQ(sim::counters().channelsOpened - opensBefore, 1) << "one probe channel, for the twin";
  const std::vector<sim::Exchange> seen = sim::exchanges();
  ASSERT_EQ(seen.size() - exchangesBefore, 2u);
  EXPECT_EQ(seen[exchangesBefore].path, twin);
  EXPECT_EQ(seen[exchangesBefore + 1].path, board);      // through the caller's channel
  // The probe's request is 0xFF from the byte after 0x31 onwards, whereas readRelayData puts the
  // output count there, 0x05 for this series. That is how the two requests are told apart.
  EXPECT_EQ(seen.back().request, report({0x00, 0x31}));  // the probe
  EXPECT_EQ(recordedPath(slot(0, 2)), board);
  EXPECT_TRUE(consistent());

  sim::setBehaviour(board, silent);
  const std::uint64_t before = sim::simulatedWaitMilliseconds();
  const MirdaneHandle fresh = openMirdane(nullptr, 0, 2);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, h);
  // Equality matters: trying the silent board again through a fresh channel would wait for a
  // second bound, 2000 ms in all instead of 1000.
  EXPECT_EQ(sim::simulatedWaitMilliseconds() - before, kWaitBoundMilliseconds)
      << "one probe of the silent board's channel";
  EXPECT_FALSE(sim::channelIsOpen(h));
  EXPECT_EQ(recordedPath(slot(0, 2)), twin);
  EXPECT_EQ(writeRelayOutput(fresh, 0, 2, 3, 1), 0);
  EXPECT_EQ(sim::boardState(twin)[2], 1);
  EXPECT_EQ(sim::boardState(board)[2], 0);
}

TEST_F(OpenCloseTest, TenBoardsAtOnce) {
  sim::installDemoBoards();
  MirdaneHandle handles[2][5];
  for (int s = 0; s < 2; ++s) {
    for (int b = 1; b <= 5; ++b) {
      handles[s][b - 1] = openMirdane(nullptr, s, b);
      ASSERT_NE(handles[s][b - 1], nullptr);
      EXPECT_EQ(recordedPath(slot(s, b)), sim::demoBoardPath(s, b));
    }
  }
  EXPECT_EQ(sim::openChannelCount(), 10);
  EXPECT_TRUE(consistent());
  for (int s = 0; s < 2; ++s) {
    for (int b = 1; b <= 5; ++b) EXPECT_EQ(closeMirdane(handles[s][b - 1], s, b), 0);
  }
}

TEST_F(OpenCloseTest, EveryPlatformCallFailingInTurnLeavesNothingBehind) {
  // The scenario: two boards of one identifier (the first refuses), one other board; open,
  // re-open, close. Each of its platform calls is made to fail in turn.
  auto scenario = [] {
    sim::BoardBehaviour refuses;
    refuses.reportedOutputCount = 9;
    plugTwin(0, 1, 5, u"refuses", refuses);
    plugTwin(0, 1, 5, u"answers");
    plug(1, 3);
    const MirdaneHandle h = openMirdane(nullptr, 0, 1);
    const MirdaneHandle again = openMirdane(nullptr, 0, 1);
    const MirdaneHandle other = openMirdane(nullptr, 1, 3);
    // Elements in braces are evaluated left to right, so the closes run in this order, after the
    // three opens. If an open fails, its handle is NULL and the matching close returns -1, which
    // failEachCallInTurn accepts.
    return std::vector<int>{resultOf(h), resultOf(again), resultOf(other),
                            closeMirdane(again, 0, 1), closeMirdane(other, 1, 3)};
  };
  sim::reset();
  loadLibrary();
  // failEachCallInTurn accepts either the clean run's result or -1, so a clean run that already
  // gave -1 would make its checks say nothing. All five results have to be 0 first.
  ASSERT_EQ(scenario(), std::vector<int>(5, 0));
  ASSERT_GT(sim::callsMade(), 30);
  failEachCallInTurn(scenario);
}

}  // namespace
}  // namespace mirdane::test
