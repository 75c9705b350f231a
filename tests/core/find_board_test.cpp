// findBoard: the scan, the match, the check against other slots' paths, and the probe.
#include "discovery/find_board.h"

#include "sim_fixture.h"

namespace mirdane::test {
namespace {

class FindBoardTest : public SimTest {
 protected:
  // An interface with these hardware identifiers and a well-behaved board of `outputs` outputs.
  static std::u16string device(const std::u16string& ids, const std::u16string& path,
                               int outputs = 5, sim::BoardBehaviour how = {}) {
    sim::addInterface({ids, path});
    sim::addBoard(path, outputs, how);
    return path;
  }
  static bool opened(const std::u16string& path) {
    return callsStartingWith("openChannel " + text::toUtf8(path)) > 0;
  }
};

TEST_F(FindBoardTest, MatchesTheFirstIdentifierIgnoringAsciiCase) {
  struct Case {
    const char* name;
    std::u16string ids;
    bool matches;
  };
  const Case cases[] = {
      {"windows style, prefix and revision", sim::multiString({u"HID\\VID_6B4D&PID_1A21&REV_0100"}),
       true},
      {"lower case", sim::multiString({u"hid\\vid_6b4d&pid_1a21&rev_0100"}), true},
      {"as in the table", sim::multiString({u"Vid_6B4D&Pid_1A21"}), true},
      {"fragment only in the second string",
       sim::multiString({u"HID\\VID_6B4D&PID_9999", u"HID\\VID_6B4D&PID_1A21"}), false},
      {"another product", sim::multiString({u"HID\\VID_6B4D&PID_1A32&REV_0100"}), false},
      {"fragment cut short", sim::multiString({u"HID\\VID_6B4D&PID_1A2"}), false},
      // Only 'A'-'Z' fold: a fullwidth letter is not an ASCII 'D'.
      {"non-ASCII look-alike", sim::multiString({u"HID\\VID_6B4\uFF24&PID_1A21"}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::reset();
    loadLibrary();
    const std::u16string path = device(c.ids, u"\\\\?\\hid#case");
    EXPECT_EQ(findBoard(0, 1), c.matches);
    EXPECT_EQ(recordedPath(slot(0, 1)), c.matches ? path : u"");
    EXPECT_EQ(opened(path), c.matches);
    EXPECT_TRUE(consistent());
  }
}

TEST_F(FindBoardTest, ProbesWithTheProbeRequestAndKeepsNoChannel) {
  const std::u16string path = plug(0, 1);
  ASSERT_TRUE(findBoard(0, 1));
  ASSERT_EQ(sim::exchanges().size(), 1u);
  EXPECT_EQ(sim::exchanges()[0].request, report({0x00, 0x31}));
  EXPECT_EQ(recordedPath(slot(0, 1)), path);
  EXPECT_EQ(slot(0, 1).channel.handle, platform::noChannel());  // the caller opens its own channel
  EXPECT_EQ(sim::counters().channelsOpened, 1);
  EXPECT_EQ(sim::counters().channelsClosed, 1);
  EXPECT_EQ(sim::counters().listingsBegun, 1);
  EXPECT_EQ(sim::counters().listingsEnded, 1);
}

TEST_F(FindBoardTest, NoHidDevice) {
  setPath(slot(0, 1), u"stale");
  EXPECT_FALSE(findBoard(0, 1));
  EXPECT_EQ(recordedPath(slot(0, 1)), u"");
  EXPECT_EQ(sim::counters().channelsOpened, 0);
  EXPECT_EQ(callsStartingWith("openChannel"), 0);
}

TEST_F(FindBoardTest, BadArgumentsTouchNothing) {
  setPath(slot(0, 1), u"kept");
  for (auto [s, b] : {std::pair{2, 1}, std::pair{-1, 1}, std::pair{0, 0}, std::pair{0, 6}}) {
    EXPECT_FALSE(findBoard(s, b));
  }
  EXPECT_EQ(sim::callsMade(), 0);
  EXPECT_EQ(recordedPath(slot(0, 1)), u"kept");
  clear(slot(0, 1).devicePath);
}

TEST_F(FindBoardTest, WrongSeriesIsNotAcceptedAndTheScanGoesOn) {
  // A nine-output board behind series 0 board 1's identifier, nothing else.
  const std::u16string nine = plugTwin(0, 1, 9, u"nine");
  EXPECT_FALSE(findBoard(0, 1));
  EXPECT_EQ(recordedPath(slot(0, 1)), u"");
  // With a right one after it, that one is taken.
  const std::u16string five = plugTwin(0, 1, 5, u"five");
  EXPECT_TRUE(findBoard(0, 1));
  EXPECT_EQ(recordedPath(slot(0, 1)), five);
  EXPECT_TRUE(opened(nine));
}

TEST_F(FindBoardTest, TwoBoardsWithOneIdentifier) {
  const std::u16string first = plugTwin(1, 3, 9, u"first");
  const std::u16string second = plugTwin(1, 3, 9, u"second");
  EXPECT_TRUE(findBoard(1, 3));
  EXPECT_EQ(recordedPath(slot(1, 3)), first);
  EXPECT_FALSE(opened(second));  // the scan stops at the first board that answers
  EXPECT_EQ(callsStartingWith("interfaceAt"), 1);

  sim::BoardBehaviour wrong;
  wrong.echoOffset = 1;
  sim::setBehaviour(first, wrong);
  EXPECT_TRUE(findBoard(1, 3));
  EXPECT_EQ(recordedPath(slot(1, 3)), second);
}

// What the slot records while the scan goes on, seen as each probe's read ends: a refused reply
// records its device, a failed exchange records nothing, and the device that answers replaces it;
// with none answering the record is cleared.
TEST_F(FindBoardTest, RefusedReplyIsPassedOverAndThePathWrittenOnlyWhenTheScanEnds) {
  for (const bool laterAnswers : {true, false}) {
    SCOPED_TRACE(laterAnswers ? "a later device answers" : "none answers");
    sim::reset();
    loadLibrary();
    sim::BoardBehaviour refuses;
    refuses.reportedOutputCount = 6;
    const std::u16string bad = plugTwin(0, 2, 5, u"bad", refuses);
    sim::BoardBehaviour silent;
    silent.neverAnswers = true;
    plugTwin(0, 2, 5, u"silent", silent);
    const std::u16string good = laterAnswers ? plugTwin(0, 2, 5, u"good") : u"";
    std::vector<std::u16string> recordedDuringScan;
    sim::setExchangeObserver(
        [&](const sim::Exchange&) { recordedDuringScan.push_back(recordedPath(slot(0, 2))); });

    EXPECT_EQ(findBoard(0, 2), laterAnswers);
    sim::setExchangeObserver(nullptr);
    // The slot's path is written once, when the scan ends: other boards' scans, which read it,
    // never see the refused device this one passed over.
    EXPECT_EQ(recordedDuringScan, std::vector<std::u16string>(laterAnswers ? 3 : 2, u""));
    ASSERT_FALSE(sim::exchanges().empty());
    EXPECT_EQ(sim::exchanges().front().path, bad);  // probed first, and passed over
    EXPECT_EQ(recordedPath(slot(0, 2)), good) << "the answering device, or cleared";
    // The probe of the silent board costs one bounded read, never more than two bounds.
    EXPECT_EQ(sim::simulatedWaitMilliseconds(), 1000u);
    EXPECT_TRUE(consistent());
  }
}

TEST_F(FindBoardTest, DeviceHeldByAnotherSlotIsPassedOver) {
  const std::u16string path = plug(0, 1);
  setPath(slot(1, 4), path);
  EXPECT_FALSE(findBoard(0, 1));
  EXPECT_FALSE(opened(path));
  EXPECT_EQ(recordedPath(slot(1, 4)), path);  // other slots unchanged
  clear(slot(1, 4).devicePath);
}

TEST_F(FindBoardTest, OwnOpenBoardIsProbedThroughTheCallersChannel) {
  const std::u16string path = plug(0, 1);
  const MirdaneHandle h = openMirdane(nullptr, 0, 1);
  ASSERT_NE(h, nullptr);
  const int opens = sim::counters().channelsOpened;
  ASSERT_TRUE(findBoard(0, 1));
  EXPECT_EQ(sim::counters().channelsOpened, opens);  // no probe channel
  EXPECT_EQ(sim::exchanges().back().request, report({0x00, 0x31}));
  EXPECT_TRUE(sim::channelIsOpen(h));
  EXPECT_EQ(slot(0, 1).channel.handle, h);
  EXPECT_EQ(slot(0, 1).isOpen, 1);
  EXPECT_EQ(callsStartingWith("writeReport " + sim::channelLabel(h)), 1);
}

TEST_F(FindBoardTest, OwnChannelThatFailsIsDroppedAndTheScanGoesOn) {
  const std::u16string first = plugTwin(0, 1, 5, u"first");
  const MirdaneHandle h = openMirdane(nullptr, 0, 1);
  ASSERT_NE(h, nullptr);
  const std::u16string later = plugTwin(0, 1, 5, u"later");
  sim::BoardBehaviour noRead;
  noRead.failRead = true;
  sim::setBehaviour(first, noRead);

  ASSERT_TRUE(findBoard(0, 1));
  EXPECT_FALSE(sim::channelIsOpen(h));
  EXPECT_EQ(callsStartingWith("closeChannel " + sim::channelLabel(h)), 1);
  EXPECT_EQ(slot(0, 1).channel.handle, platform::noChannel());
  EXPECT_EQ(slot(0, 1).isOpen, 0);
  EXPECT_EQ(recordedPath(slot(0, 1)), later);

  // Failing again with nothing after it: false, path empty.
  sim::removeInterface(later);
  EXPECT_FALSE(findBoard(0, 1));
  EXPECT_EQ(recordedPath(slot(0, 1)), u"");
}

TEST_F(FindBoardTest, OwnChannelThatFailsLosesItsPathEvenWhenTheCallEndsEarly) {
  const std::u16string first = plugTwin(0, 1, 5, u"first");
  const MirdaneHandle h = openMirdane(nullptr, 0, 1);
  ASSERT_NE(h, nullptr);
  plugTwin(0, 1, 5, u"later");
  sim::BoardBehaviour silent;
  silent.neverAnswers = true;
  sim::setBehaviour(first, silent);
  // Identifier reads: 0 the first device, 1 the later one.
  sim::failCall("readHardwareId", 1, sim::Failure::noMemory);
  EXPECT_FALSE(findBoard(0, 1));
  EXPECT_EQ(recordedPath(slot(0, 1)), u"");  // cleared when its own channel failed
  EXPECT_EQ(slot(0, 1).channel.handle, platform::noChannel());
  EXPECT_FALSE(sim::channelIsOpen(h));
}

TEST_F(FindBoardTest, ReopenAfterCloseProbesOnAFreshChannel) {
  const std::u16string path = plug(1, 1);
  const MirdaneHandle h = openMirdane(nullptr, 1, 1);
  ASSERT_EQ(closeMirdane(h, 1, 1), 0);
  EXPECT_EQ(recordedPath(slot(1, 1)), path);
  const sim::Counters before = sim::counters();
  ASSERT_TRUE(findBoard(1, 1));
  EXPECT_EQ(sim::counters().channelsOpened, before.channelsOpened + 1);
  EXPECT_EQ(sim::counters().channelsClosed, before.channelsClosed + 1);
  EXPECT_EQ(sim::openChannelCount(), 0);
}

TEST_F(FindBoardTest, ProbeChannelThatWillNotOpenMovesOnToTheNextDevice) {
  const sim::OpenFault faults[] = {sim::OpenFault::reportedFailed, sim::OpenFault::nullHandle,
                                   sim::OpenFault::invalidHandle};
  for (sim::OpenFault fault : faults) {
    SCOPED_TRACE(static_cast<int>(fault));
    sim::reset();
    loadLibrary();
    plugTwin(0, 3, 5, u"a");
    const std::u16string b = plugTwin(0, 3, 5, u"b");
    sim::openFaultAt(0, fault);
    EXPECT_TRUE(findBoard(0, 3));
    EXPECT_EQ(recordedPath(slot(0, 3)), b);
    EXPECT_TRUE(consistent());
  }
}

// Texts that do not fit the 256-unit buffers are skipped, and so is an empty path, which could
// not be told from "no board recorded".
TEST_F(FindBoardTest, TextsThatDoNotFitAndEmptyPathsAreSkipped) {
  const std::u16string fragment = u"HID\\VID_6B4D&PID_1A21";
  struct Case {
    const char* name;
    std::size_t idUnits, pathUnits;
    bool found;
  };
  const Case cases[] = {{"id 255", 255, 40, true},      {"id 256", 256, 40, false},
                        {"path 255", 40, 255, true},    {"path 256", 40, 256, false},
                        {"path 1000", 40, 1000, false}, {"path empty", 40, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::reset();
    loadLibrary();
    const std::u16string id = fragment + std::u16string(c.idUnits - fragment.size(), u'x');
    const std::u16string path = std::u16string(c.pathUnits, u'p');
    device(sim::multiString({id, u"second"}), path);
    EXPECT_EQ(findBoard(0, 1), c.found);
    EXPECT_EQ(opened(path), c.found);
    EXPECT_EQ(recordedPath(slot(0, 1)), c.found ? path : u"");
    EXPECT_TRUE(consistent());
  }
}

TEST_F(FindBoardTest, UnreadableInterfaceIsSkippedAndTheScanGoesOn) {
  for (sim::Unreadable kind : {sim::Unreadable::hardwareId, sim::Unreadable::path}) {
    SCOPED_TRACE(static_cast<int>(kind));
    sim::reset();
    loadLibrary();
    const std::u16string broken = sim::demoBoardPath(0, 1) + u"#broken";
    sim::addInterface({sim::boardHardwareIds(0, 1), broken, kind});
    sim::addBoard(broken, 5);
    const std::u16string good = plugTwin(0, 1, 5, u"good");
    EXPECT_TRUE(findBoard(0, 1));
    EXPECT_EQ(recordedPath(slot(0, 1)), good);
    EXPECT_FALSE(opened(broken));
    EXPECT_TRUE(consistent());
  }
}

TEST_F(FindBoardTest, RunningOutOfMemoryEndsTheCallLeavingThePathAsItWas) {
  // The first device answers with the wrong count (its path is recorded), the second would answer.
  struct Case {
    const char* kind;
    int k;               // which call of that kind runs out of memory
    bool holdsFirst;     // else the path recorded before the call
    const char* logged;  // that call in the log
  };
  const Case cases[] = {{"beginListing", 0, false, "beginListing (no memory)"},
                        {"readHardwareId", 0, false, "readHardwareId 0 (no memory)"},
                        {"readDevicePath", 0, false, "readDevicePath 0 (no memory)"},
                        {"readHardwareId", 1, true, "readHardwareId 1 (no memory)"},
                        {"readDevicePath", 1, true, "readDevicePath 1 (no memory)"}};
  sim::BoardBehaviour wrong;
  wrong.reportedOutputCount = 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    sim::reset();
    loadLibrary();
    const std::u16string first = plugTwin(0, 1, 5, u"first", wrong);
    plugTwin(0, 1, 5, u"second");
    setPath(slot(0, 1), u"before");
    sim::failCall(c.kind, c.k, sim::Failure::noMemory);
    EXPECT_FALSE(findBoard(0, 1));
    EXPECT_EQ(recordedPath(slot(0, 1)), c.holdsFirst ? first : u"before");
    // The call ends at once: the listing is ended right after the read that ran out.
    const std::vector<std::string> log = sim::callLog();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], c.logged);
    EXPECT_EQ(log.back().rfind("endListing ", 0), 0u);
    EXPECT_TRUE(consistent());
    clear(slot(0, 1).devicePath);
  }
}

// The same with the simulated device itself running the read out of memory.
TEST_F(FindBoardTest, InterfaceWhoseReadRunsOutOfMemoryEndsTheCall) {
  for (sim::Unreadable kind :
       {sim::Unreadable::hardwareIdNoMemory, sim::Unreadable::pathNoMemory}) {
    SCOPED_TRACE(static_cast<int>(kind));
    sim::reset();
    loadLibrary();
    const std::u16string broken = sim::demoBoardPath(0, 1) + u"#broken";
    sim::addInterface({sim::boardHardwareIds(0, 1), broken, kind});
    sim::addBoard(broken, 5);
    plugTwin(0, 1, 5, u"good");
    setPath(slot(0, 1), u"before");
    EXPECT_FALSE(findBoard(0, 1));
    EXPECT_EQ(recordedPath(slot(0, 1)), u"before");
    EXPECT_EQ(callsStartingWith("interfaceAt"), 1);
    EXPECT_EQ(callsStartingWith("openChannel"), 0);
    EXPECT_TRUE(consistent());
    clear(slot(0, 1).devicePath);
  }
}

TEST_F(FindBoardTest, ListingThatCouldNotBeMadeFindsNothing) {
  for (sim::Failure how : {sim::Failure::usual, sim::Failure::noMemory}) {
    SCOPED_TRACE(static_cast<int>(how));
    sim::reset();
    loadLibrary();
    plug(0, 1);
    sim::failCall("beginListing", 0, how);
    EXPECT_FALSE(findBoard(0, 1));
    EXPECT_EQ(sim::counters().listingsEnded, 1);
    EXPECT_EQ(callsStartingWith("openChannel"), 0);
    EXPECT_TRUE(consistent());
  }
}

TEST_F(FindBoardTest, OtherDevicesAndOtherBoardsAreIgnored) {
  sim::addInterface({sim::multiString({u"HID\\VID_046D&PID_C52B&REV_1211"}), u"mouse"});
  plug(0, 2);
  plug(1, 1);  // its identifier contains 1A22, not 1A21
  const std::u16string mine = plug(0, 1);
  EXPECT_TRUE(findBoard(0, 1));
  EXPECT_EQ(recordedPath(slot(0, 1)), mine);
  EXPECT_EQ(callsStartingWith("openChannel"), 1);
}

}  // namespace
}  // namespace mirdane::test
