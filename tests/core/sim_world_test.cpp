// The simulated platform on its own, driven through src/platform/platform.h as the core drives it.
#include "platform/sim/sim_world.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/platform.h"
#include "text/utf_conversion.h"

namespace mirdane::sim {
namespace {

namespace p = mirdane::platform;
using Bytes = std::vector<std::uint8_t>;

// The room offered to text reads in most tests. Text holds one unit more, zeroed at the start, so
// value() still finds a NUL when a read fills all 256 units.
constexpr std::size_t kUnits = 256;

// A text buffer as the core passes one.
struct Text {
  char16_t units[kUnits + 1] = {};
  std::u16string value() const { return units; }
};

// Builds a 65-byte report from its first bytes and fills the rest with 0xFF rather than zeros, so
// request({0x00, 0x31}) and request({0x00, 0x31, 0xFF}) are the same bytes. `head` must not exceed
// 65 entries, as the loop does no bounds check.
Bytes request(std::initializer_list<int> head) {
  Bytes bytes(65, 0xFF);
  std::size_t i = 0;
  for (int b : head) bytes[i++] = static_cast<std::uint8_t>(b);
  return bytes;
}

// The simulated world is shared by the whole process and reached through free functions, so each
// test starts with reset() and then adds its own interfaces and boards.
class SimWorld : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }

  // Writes `req` and reads one report; the reply is empty when the read failed.
  static Bytes talk(p::Channel ch, const Bytes& req, bool* wrote = nullptr) {
    const bool ok = p::writeReport(ch, req.data(), req.size(), 1000);
    if (wrote != nullptr) *wrote = ok;
    if (!ok) return {};
    // Prefilled with 0xEE so that bytes a read leaves alone cannot pass for the zeros or status
    // values a board sends.
    Bytes reply(65, 0xEE);
    return p::readReport(ch, reply.data(), reply.size(), 1000) ? reply : Bytes{};
  }

  // Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning
  // void. After a failed open the test therefore goes on with whatever channel came back, and the
  // caller still has to close it.
  static p::Channel openOk(const std::u16string& path) {
    const p::OpenedChannel opened = p::openChannel(path.c_str());
    EXPECT_TRUE(opened.succeeded);
    EXPECT_NE(opened.channel, nullptr);
    EXPECT_NE(opened.channel, p::noChannel());
    return opened.channel;
  }
};

TEST_F(SimWorld, ListsInterfacesInOrderWithIdsAndPaths) {
  // Two ids packed into one multi-string, to show that readHardwareId stops at the first NUL and
  // yields "FIRST" alone.
  addInterface({multiString({u"FIRST", u"SECOND"}), u"path-a"});
  addInterface({u"ONLY", u"path-b"});  // terminators left out
  const p::BegunListing begun = p::beginListing();
  ASSERT_FALSE(begun.noMemory);
  Text text;

  ASSERT_EQ(p::interfaceAt(begun.listing, 0), p::Item::present);
  ASSERT_EQ(p::readHardwareId(begun.listing, 0, text.units, kUnits), p::TextRead::ready);
  EXPECT_EQ(text.value(), u"FIRST");  // the first string only
  ASSERT_EQ(p::readDevicePath(begun.listing, 0, text.units, kUnits), p::TextRead::ready);
  EXPECT_EQ(text.value(), u"path-a");

  ASSERT_EQ(p::interfaceAt(begun.listing, 1), p::Item::present);
  ASSERT_EQ(p::readHardwareId(begun.listing, 1, text.units, kUnits), p::TextRead::ready);
  EXPECT_EQ(text.value(), u"ONLY");
  EXPECT_EQ(p::interfaceAt(begun.listing, 2), p::Item::over);
  p::endListing(begun.listing);

  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(counters().listingsBegun, 1);
  EXPECT_EQ(counters().listingsEnded, 1);
  // The log holds one entry per platform call in call order, including the interfaceAt that found
  // nothing at index 2. Index arguments appear in the text, and channelLabel also names listings.
  EXPECT_EQ(callLog(), (std::vector<std::string>{
                           "beginListing", "interfaceAt 0", "readHardwareId 0", "readDevicePath 0",
                           "interfaceAt 1", "readHardwareId 1", "interfaceAt 2",
                           "endListing " + channelLabel(begun.listing)}));
}

TEST_F(SimWorld, TextsFillTheBufferUpToItsSizeAndNoFurther) {
  struct Case {
    std::size_t units;  // the buffer's room, its NUL included
    p::TextRead expected;
  };
  // "ABCDE" needs 6 units.
  const Case cases[] = {
      {5, p::TextRead::unreadable}, {6, p::TextRead::ready}, {7, p::TextRead::ready}};
  // Both texts are five units long, so the same three cases fit the hardware id and the path
  // alike.
  addInterface({u"ABCDE", u"12345"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.units);
    const p::BegunListing begun = p::beginListing();
    ASSERT_EQ(p::interfaceAt(begun.listing, 0), p::Item::present);
    // The two reads share one signature, so one loop covers both through function pointers.
    for (auto read : {&p::readHardwareId, &p::readDevicePath}) {
      Text text;
      // A marker in the first unit beyond the room given. With room for 5 it sits at index 5,
      // exactly where the NUL of "ABCDE" would land if the read ignored its limit.
      text.units[c.units] = u'#';
      EXPECT_EQ(read(begun.listing, 0, text.units, c.units), c.expected);
      EXPECT_EQ(text.units[c.units], u'#') << "written past the buffer";
      if (c.expected == p::TextRead::ready) {
        EXPECT_EQ(text.units[5], u'\0');
      }
    }
    p::endListing(begun.listing);
  }
  EXPECT_TRUE(errors().empty());
}

TEST_F(SimWorld, ListingIsASnapshotAndUnplugRemovesFromLaterListings) {
  addInterface({u"A", u"pa"});
  addInterface({u"B", u"pb"});
  // Taken while the order is pa, pb. The changes that follow must not show in it, although it is
  // still open and is read after them.
  const p::Listing before = p::beginListing().listing;
  removeInterface(u"pa");
  addInterface({u"A", u"pa"});  // plugged back: now listed last
  const p::Listing after = p::beginListing().listing;

  // Calls interfaceAt before each read because a read is accepted only for the index that the same
  // listing last found present. Each listing keeps its own position, so the calls below can switch
  // between the two.
  auto pathAt = [](p::Listing listing, std::uint32_t i) {
    Text text;
    EXPECT_EQ(p::interfaceAt(listing, i), p::Item::present);
    EXPECT_EQ(p::readDevicePath(listing, i, text.units, kUnits), p::TextRead::ready);
    return text.value();
  };
  EXPECT_EQ(pathAt(before, 0), u"pa");
  EXPECT_EQ(pathAt(after, 0), u"pb");
  EXPECT_EQ(pathAt(after, 1), u"pa");
  EXPECT_EQ(pathAt(before, 1), u"pb");
  p::endListing(before);
  p::endListing(after);
  EXPECT_TRUE(errors().empty());
}

TEST_F(SimWorld, OpenGivesUniqueHandlesOnlyForPresentBoards) {
  addInterface({u"A", u"board"});
  addBoard(u"board", 5);
  // Listed, but with no board behind it: being in the listing is not enough for an open to
  // succeed.
  addInterface({u"B", u"no-board"});

  const p::Channel a = openOk(u"board");
  const p::Channel b = openOk(u"board");
  EXPECT_NE(a, b);
  EXPECT_TRUE(channelIsOpen(a));

  // Both opens fail in the ordinary way, with noChannel() and succeeded false. They count neither
  // as opened channels nor as errors, as the checks below show.
  for (const char16_t* path : {u"no-board", u"nowhere"}) {
    const p::OpenedChannel none = p::openChannel(path);
    EXPECT_EQ(none.channel, p::noChannel());
    EXPECT_FALSE(none.succeeded);
  }
  p::closeChannel(a);
  p::closeChannel(b);
  EXPECT_FALSE(channelIsOpen(a));
  EXPECT_EQ(counters().channelsOpened, 2);
  EXPECT_EQ(counters().channelsClosed, 2);
  EXPECT_TRUE(errors().empty());

  // Misuse goes to the error count and leaves channelsClosed at 2, so that counter stays
  // comparable with channelsOpened.
  p::closeChannel(a);                                     // twice
  p::closeChannel(reinterpret_cast<p::Channel>(0x1234));  // never opened
  EXPECT_EQ(counters().channelsClosed, 2);
  EXPECT_EQ(counters().errors, 2);
}

TEST_F(SimWorld, BoardAnswersTheProtocol) {
  addInterface({u"A", u"b9"});
  addBoard(u"b9", 9);
  const p::Channel ch = openOk(u"b9");

  // Command 0x31 reads the board. The reply echoes the command in byte 1, gives the output count
  // in byte 2 and one state per output from byte 3, so nine outputs fill bytes 3 to 11.
  Bytes reply = talk(ch, request({0x00, 0x31, 0xFF}));
  ASSERT_EQ(reply.size(), 65u);
  EXPECT_EQ(reply[0], 0x00);
  EXPECT_EQ(reply[1], 0x31);
  EXPECT_EQ(reply[2], 9);
  EXPECT_EQ(Bytes(reply.begin() + 3, reply.begin() + 12), Bytes(9, 0));

  // Command 0x32 sets all outputs at once: byte 2 carries the count and the states follow from
  // byte 3. In the reply byte 2 is a status, 0 for success, not a count as with 0x31.
  reply = talk(ch, request({0x00, 0x32, 9, 1, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(reply[1], 0x32);
  EXPECT_EQ(reply[2], 0x00);
  EXPECT_EQ(boardState(u"b9"), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 1}));

  // Command 0x33 sets one output: byte 2 is its index from zero and byte 3 the new state. Index 2
  // is the third output, and the two set before it keep their states.
  reply = talk(ch, request({0x00, 0x33, 2, 1}));
  EXPECT_EQ(reply[1], 0x33);
  EXPECT_EQ(reply[2], 0x00);
  EXPECT_EQ(boardState(u"b9"), (Bytes{1, 0, 1, 0, 0, 0, 0, 0, 1}));

  // Byte 2 is 9 here and 0xFF in the first read; the board answers both. The states now come back
  // through the protocol rather than through boardState.
  reply = talk(ch, request({0x00, 0x31, 9}));
  EXPECT_EQ(Bytes(reply.begin() + 3, reply.begin() + 12), (Bytes{1, 0, 1, 0, 0, 0, 0, 0, 1}));

  const auto log = exchanges();
  // One entry per request and reply pair, in order, so index 1 is the write of all outputs.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].path, u"b9");
  EXPECT_EQ(log[1].request, request({0x00, 0x32, 9, 1, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(log[1].reply[1], 0x32);
  p::closeChannel(ch);
  EXPECT_TRUE(errors().empty());
}

// Gives a board one fault at a time and checks what the caller sees: a failed write, a write that
// works but whose read fails, or a full reply with one wrong byte.
TEST_F(SimWorld, Misbehaviours) {
  struct Case {
    const char* name;
    BoardBehaviour how;
    bool writes;
    int byte0, byte1, byte2;  // -1: the read fails
  };
  // Each behaviour changes a single field and leaves the rest at their defaults, so a wrong result
  // points to that field.
  BoardBehaviour wrongCount, wrongEcho, refuses, noWrite, noRead, silent, slowWrite, reportId;
  wrongCount.reportedOutputCount = 9;
  // Added to the echoed command: a request of 0x31 comes back as 0x32 while the count in byte 2
  // stays 5.
  wrongEcho.echoOffset = 1;
  // Left out of the table because a status shows only in replies to writes; the table sends 0x31,
  // whose byte 2 is the count. It is tried with 0x33 after the loop.
  refuses.status = 1;
  noWrite.failWrite = true;
  noRead.failRead = true;
  silent.neverAnswers = true;
  slowWrite.writeTimesOut = true;
  reportId.reportId = 0x07;
  const Case cases[] = {
      {"wrong count", wrongCount, true, 0, 0x31, 9},
      {"wrong echo", wrongEcho, true, 0, 0x32, 5},
      {"fail write", noWrite, false, -1, -1, -1},
      {"fail read", noRead, true, -1, -1, -1},
      {"never answers", silent, true, -1, -1, -1},
      {"write times out", slowWrite, false, -1, -1, -1},
      {"report id", reportId, true, 7, 0x31, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reuses path "b", so the world is emptied first to let the board carry this case's
    // behaviour alone.
    reset();
    addInterface({u"A", u"b"});
    addBoard(u"b", 5, c.how);
    const p::Channel ch = openOk(u"b");
    bool wrote = false;
    const Bytes reply = talk(ch, request({0x00, 0x31, 0xFF}), &wrote);
    // The only check that separates "fail write" from "fail read", since the reply is empty in
    // both.
    EXPECT_EQ(wrote, c.writes);
    if (c.byte1 < 0) {
      EXPECT_TRUE(reply.empty());
    } else {
      ASSERT_EQ(reply.size(), 65u);
      EXPECT_EQ(reply[0], c.byte0);
      EXPECT_EQ(reply[1], c.byte1);
      EXPECT_EQ(reply[2], c.byte2);
    }
    p::closeChannel(ch);
  }
  reset();
  addInterface({u"A", u"b"});
  addBoard(u"b", 5, refuses);
  const p::Channel ch = openOk(u"b");
  const Bytes reply = talk(ch, request({0x00, 0x33, 0, 1}));
  EXPECT_EQ(reply[1], 0x33);
  EXPECT_EQ(reply[2], 1);
  p::closeChannel(ch);
}

// A bounded wait that runs out moves a simulated clock instead of blocking, which lets tests use
// the core's real time limits and still finish quickly.
TEST_F(SimWorld, BoundedWaitsAreRecordedNotSlept) {
  BoardBehaviour silent;
  silent.neverAnswers = true;
  addInterface({u"A", u"b"});
  addBoard(u"b", 5, silent);
  const p::Channel ch = openOk(u"b");
  const auto start = std::chrono::steady_clock::now();
  const Bytes req = request({0x00, 0x31});
  ASSERT_TRUE(p::writeReport(ch, req.data(), 65, 1000));
  Bytes reply(65);
  EXPECT_FALSE(p::readReport(ch, reply.data(), 65, 1000));
  // Real time has to stay under half of the one 1000 ms wait that is simulated.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  // Only the read used up its bound. The write finished at once and adds nothing to the clock, yet
  // both bounds are in waitsRequested, which records what was asked for.
  EXPECT_EQ(simulatedWaitMilliseconds(), 1000u);
  EXPECT_EQ(waitsRequested(), (std::vector<std::uint32_t>{1000, 1000}));
  p::closeChannel(ch);
}

TEST_F(SimWorld, LateReplyIsQueuedUntilReadOrDiscarded) {
  BoardBehaviour late;
  // Makes the next two replies late, one per request. The first two writes below use them up, so
  // the reply to the 0x31 that follows the drain comes on time.
  late.lateReplies = 2;
  addInterface({u"A", u"b"});
  addBoard(u"b", 5, late);
  const p::Channel ch = openOk(u"b");
  Bytes reply(65);

  // Reply to write-one arrives after the read gave up; the next read takes it.
  const Bytes one = request({0x00, 0x33, 0, 1});
  ASSERT_TRUE(p::writeReport(ch, one.data(), 65, 1000));
  EXPECT_FALSE(p::readReport(ch, reply.data(), 65, 1000));
  EXPECT_TRUE(p::readReport(ch, reply.data(), 65, 1000));
  EXPECT_EQ(reply[1], 0x33);

  // Again, but dropped by discardPendingReports: the next exchange gets its own reply.
  ASSERT_TRUE(p::writeReport(ch, one.data(), 65, 1000));
  EXPECT_FALSE(p::readReport(ch, reply.data(), 65, 1000));
  p::discardPendingReports(ch);
  EXPECT_EQ(talk(ch, request({0x00, 0x31}))[1], 0x31);

  // Not drained: the stale reply answers the next request.
  setBehaviour(u"b", late);
  ASSERT_TRUE(p::writeReport(ch, one.data(), 65, 1000));
  EXPECT_FALSE(p::readReport(ch, reply.data(), 65, 1000));
  // A queue, not a match by command: the read takes the oldest report waiting, here the answer to
  // the earlier 0x33, although 0x31 was just sent.
  EXPECT_EQ(talk(ch, request({0x00, 0x31}))[1], 0x33);
  EXPECT_EQ(exchanges().back().reply[1], 0x33);  // recorded as read
  p::closeChannel(ch);
  EXPECT_TRUE(errors().empty());
}

// One drain drops at most kMostReportsDropped reports, as the real platforms' drains do; the
// rest stay queued for the next drain.
TEST_F(SimWorld, ADrainDropsAtMostItsLimit) {
  addInterface({u"A", u"b"});
  addBoard(u"b", 5);
  const p::Channel ch = openOk(u"b");
  const Bytes probe = request({0x00, 0x31});
  // Two more than one drain may drop, so exactly two replies must be left afterwards, whatever the
  // limit is.
  for (int k = 0; k < p::kMostReportsDropped + 2; ++k) {
    ASSERT_TRUE(p::writeReport(ch, probe.data(), 65, 1000));  // each reply queued, none read
  }
  p::discardPendingReports(ch);
  Bytes reply(65);
  // With a bound of 0 a read takes only what is already queued, so the third read fails at once.
  EXPECT_TRUE(p::readReport(ch, reply.data(), 65, 0));
  EXPECT_TRUE(p::readReport(ch, reply.data(), 65, 0));
  EXPECT_FALSE(p::readReport(ch, reply.data(), 65, 0)) << "two were left after the drain";
  p::closeChannel(ch);
  EXPECT_TRUE(errors().empty());
}

TEST_F(SimWorld, ReplyDueAtAMomentArrivesWhenTheClockPassesIt) {
  BoardBehaviour late;
  late.lateReplies = 1;
  // Counted on the simulated clock from the write: written at 0, the reply is due at 1400.
  late.lateReplyMilliseconds = 1400;
  addInterface({u"A", u"b"});
  addBoard(u"b", 5, late);
  const p::Channel ch = openOk(u"b");
  Bytes reply(65, 0xEE);
  const Bytes one = request({0x00, 0x33, 0, 1});
  const Bytes read = request({0x00, 0x31, 5});

  ASSERT_TRUE(p::writeReport(ch, one.data(), 65, 1000));
  // The bound ends at 1000, before the reply is due. The clock moves on to 1000 and the reply
  // stays on its way.
  EXPECT_FALSE(p::readReport(ch, reply.data(), 65, 1000));
  EXPECT_EQ(simulatedWaitMilliseconds(), 1000u);
  p::discardPendingReports(ch);  // nothing has arrived yet: nothing to drop
  // The next request's reply comes only after the late one, and a read waits just until the
  // late one arrives.
  ASSERT_TRUE(p::writeReport(ch, read.data(), 65, 1000));
  EXPECT_TRUE(p::readReport(ch, reply.data(), 65, 1000));
  // The read began at 1000 and needed only 400 of its 1000 ms, as it returns when the late reply
  // arrives at 1400.
  EXPECT_EQ(simulatedWaitMilliseconds(), 1400u);
  EXPECT_EQ(reply[1], 0x33);
  EXPECT_TRUE(p::readReport(ch, reply.data(), 65, 1000));
  EXPECT_EQ(reply[1], 0x31);
  // The second reply was already waiting behind the first, so reading it costs no simulated time.
  EXPECT_EQ(simulatedWaitMilliseconds(), 1400u);

  // Due beyond the bound: the read gives up after the bound, the reply arrives later all the same.
  late.lateReplyMilliseconds = 2500;
  setBehaviour(u"b", late);
  ASSERT_TRUE(p::writeReport(ch, one.data(), 65, 1000));
  EXPECT_FALSE(p::readReport(ch, reply.data(), 65, 1000));
  EXPECT_FALSE(p::readReport(ch, reply.data(), 65, 1000));
  EXPECT_EQ(simulatedWaitMilliseconds(), 3400u);
  EXPECT_TRUE(p::readReport(ch, reply.data(), 65, 1000));
  EXPECT_EQ(simulatedWaitMilliseconds(), 3900u);
  EXPECT_EQ(reply[1], 0x33);
  p::closeChannel(ch);
  EXPECT_TRUE(errors().empty());
}

TEST_F(SimWorld, UnplugKillsOpenChannelsAndOpens) {
  addInterface({u"A", u"b"});
  addBoard(u"b", 5);
  const p::Channel ch = openOk(u"b");
  // Unplugging leaves the handle open but dead: exchanges on it fail, and plugging the board back
  // in does not revive it. It still has to be closed, and closing it is no error.
  removeInterface(u"b");
  EXPECT_TRUE(talk(ch, request({0x00, 0x31})).empty());
  EXPECT_EQ(p::openChannel(u"b").channel, p::noChannel());
  addInterface({u"A", u"b"});
  EXPECT_TRUE(talk(ch, request({0x00, 0x31})).empty());  // stays dead
  const p::Channel again = openOk(u"b");
  EXPECT_EQ(talk(again, request({0x00, 0x31}))[2], 5);
  p::closeChannel(ch);
  p::closeChannel(again);
  EXPECT_TRUE(errors().empty());
}

TEST_F(SimWorld, OpenFaults) {
  addInterface({u"A", u"b"});
  addBoard(u"b", 5);
  // Opens are counted from zero, so 1 means the second open from here. The first and third behave
  // normally.
  openFaultAt(1, OpenFault::reportedFailed);
  const p::Channel first = openOk(u"b");
  const p::OpenedChannel second = p::openChannel(u"b");
  EXPECT_FALSE(second.succeeded);
  // Here `succeeded` is false although the channel is real and open. A caller that looked at the
  // flag alone would leak it, so it is closed below with the others.
  EXPECT_TRUE(channelIsOpen(second.channel));
  const p::Channel third = openOk(u"b");  // only the one open misbehaved

  // This fault and the one after it stay in force until replaced, unlike openFaultAt, which hits a
  // single open.
  openReturnsNoHandle(true);
  EXPECT_EQ(p::openChannel(u"b").channel, nullptr);
  setOpenFault(OpenFault::invalidHandle);
  const p::OpenedChannel invalid = p::openChannel(u"b");
  EXPECT_EQ(invalid.channel, p::noChannel());
  // The reverse mismatch: success is reported but the handle is noChannel(), so a caller must
  // check the handle as well as the flag.
  EXPECT_TRUE(invalid.succeeded);
  setOpenFault(OpenFault::none);
  // Counts the three opens that produced a real channel, including the one reported as failed. The
  // null and invalid results are not counted and need no close.
  EXPECT_EQ(counters().channelsOpened, 3);
  for (p::Channel ch : {first, second.channel, third}) p::closeChannel(ch);
  EXPECT_TRUE(errors().empty());
}

TEST_F(SimWorld, FailCallNumberFailsEachKindNaturally) {
  addInterface({u"A", u"b"});
  addBoard(u"b", 5);
  // Log positions are checked relative to this count, so the at(k) lines below stay right if calls
  // are ever added above it.
  const int start = callsMade();
  Text text;

  // Fails one call, counted from zero from this moment: 0 is the next platform call, 1 the one
  // after it. The fault is then spent, so it is set again before each call that should fail.
  failCallNumber(0);
  const p::BegunListing empty = p::beginListing();  // could not be made: an empty listing
  EXPECT_FALSE(empty.noMemory);
  EXPECT_EQ(p::interfaceAt(empty.listing, 0), p::Item::over);
  p::endListing(empty.listing);
  failCallNumber(0, Failure::noMemory);
  const p::BegunListing noMemory = p::beginListing();
  EXPECT_TRUE(noMemory.noMemory);
  // A listing that could not be made must still be ended; the counts at the end include both
  // failed ones, giving three begun and three ended.
  p::endListing(noMemory.listing);

  const p::Listing listing = p::beginListing().listing;
  failCallNumber(0);
  // A failed interfaceAt looks just like the end of the list. The repeated call finds the
  // interface, which shows that the fault hit only one call.
  EXPECT_EQ(p::interfaceAt(listing, 0), p::Item::over);
  ASSERT_EQ(p::interfaceAt(listing, 0), p::Item::present);
  for (auto read : {&p::readHardwareId, &p::readDevicePath}) {
    failCallNumber(0);
    EXPECT_EQ(read(listing, 0, text.units, kUnits), p::TextRead::unreadable);
    failCallNumber(0, Failure::noMemory);
    EXPECT_EQ(read(listing, 0, text.units, kUnits), p::TextRead::noMemory);
    EXPECT_EQ(read(listing, 0, text.units, kUnits), p::TextRead::ready);
  }
  // Counts only calls of the named function, again from zero: the first readDevicePath works and
  // the second runs out of memory.
  failCall("readDevicePath", 1, Failure::noMemory);
  EXPECT_EQ(p::readDevicePath(listing, 0, text.units, kUnits), p::TextRead::ready);
  EXPECT_EQ(p::readDevicePath(listing, 0, text.units, kUnits), p::TextRead::noMemory);
  p::endListing(listing);

  failCallNumber(0);
  const p::OpenedChannel failed = p::openChannel(u"b");
  EXPECT_EQ(failed.channel, p::noChannel());
  EXPECT_FALSE(failed.succeeded);
  failCallNumber(0, Failure::noMemory);  // fails the usual way: an open knows no other
  EXPECT_EQ(p::openChannel(u"b").channel, p::noChannel());
  const p::Channel ch = openOk(u"b");
  const Bytes req = request({0x00, 0x31});
  Bytes reply(65);
  failCallNumber(0);
  EXPECT_FALSE(p::writeReport(ch, req.data(), 65, 1000));
  failCallNumber(1);  // the read after this write
  EXPECT_TRUE(p::writeReport(ch, req.data(), 65, 1000));
  EXPECT_FALSE(p::readReport(ch, reply.data(), 65, 1000));
  // The discard that follows does not count as a readReport call, so the first read after it
  // succeeds and the second fails.
  failCall("readReport", 1);
  p::discardPendingReports(ch);
  EXPECT_TRUE(p::writeReport(ch, req.data(), 65, 1000));
  EXPECT_TRUE(p::readReport(ch, reply.data(), 65, 1000));
  EXPECT_TRUE(p::writeReport(ch, req.data(), 65, 1000));
  EXPECT_FALSE(p::readReport(ch, reply.data(), 65, 1000));
  p::closeChannel(ch);

  const auto log = callLog();
  // Traced from `start`: 0 to 2 are the faulty listing, its interfaceAt and its end, 3 and 4 the
  // listing without memory and its end, 5 the good listing, 6 and 7 the two interfaceAt calls, 8
  // and 9 the failing id reads.
  const auto at = [&](int k) { return log[static_cast<std::size_t>(start + k)]; };
  EXPECT_EQ(at(0), "beginListing (fault)");
  EXPECT_EQ(at(3), "beginListing (no memory)");
  EXPECT_EQ(at(6), "interfaceAt 0 (fault)");
  EXPECT_EQ(at(8), "readHardwareId 0 (fault)");
  EXPECT_EQ(at(9), "readHardwareId 0 (no memory)");
  EXPECT_EQ(callsMade() - start, static_cast<int>(log.size()) - start);
  // gtest evaluates the streamed message only when the check fails, so front() is never called on
  // an empty list.
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_EQ(counters().listingsBegun, 3);
  EXPECT_EQ(counters().listingsEnded, 3);
}

// Wrong use gives a plain failure result and is also recorded as an error, without ending the test
// run. That is why other tests finish by checking that errors() is empty.
TEST_F(SimWorld, DetectsMisuse) {
  addInterface({u"A", u"b"});
  addInterface({u"B", u"c"});
  Text text;
  const p::Listing listing = p::beginListing().listing;
  // Reads before any interface was found present, and about another index than the last.
  EXPECT_EQ(p::readHardwareId(listing, 0, text.units, kUnits), p::TextRead::unreadable);
  // Asking for index 1 without asking for 0 first is allowed and adds no error.
  ASSERT_EQ(p::interfaceAt(listing, 1), p::Item::present);
  EXPECT_EQ(p::readDevicePath(listing, 0, text.units, kUnits), p::TextRead::unreadable);
  EXPECT_EQ(p::readDevicePath(listing, 1, text.units, 0), p::TextRead::unreadable);  // no room
  EXPECT_EQ(p::readDevicePath(listing, 1, nullptr, kUnits), p::TextRead::unreadable);
  // Running off the end is normal and no error, but it leaves the listing with no current
  // interface, so the read that follows is misuse.
  EXPECT_EQ(p::interfaceAt(listing, 2), p::Item::over);
  EXPECT_EQ(p::readHardwareId(listing, 2, text.units, kUnits), p::TextRead::unreadable);
  p::endListing(listing);
  p::endListing(listing);                                // twice
  EXPECT_EQ(p::interfaceAt(listing, 0), p::Item::over);  // after its end
  p::endListing(reinterpret_cast<p::Listing>(0x77));     // never begun
  failCall("enumerateInterface", 0);                     // no such platform function
  Bytes reply(65);
  EXPECT_FALSE(p::readReport(reinterpret_cast<p::Channel>(0x99), reply.data(), 65, 1000));
  // One each for the five refused reads, the second end, the interfaceAt after the end, the end of
  // a listing never begun, the unknown function name and the read on an unknown channel.
  EXPECT_EQ(counters().errors, 10);
  EXPECT_EQ(errors().size(), 10u);
  EXPECT_EQ(counters().listingsEnded, 1);
}

TEST_F(SimWorld, UnreadableInterfaces) {
  struct Case {
    Unreadable kind;
    p::TextRead hardwareId, path;
  };
  const Case cases[] = {
      {Unreadable::none, p::TextRead::ready, p::TextRead::ready},
      {Unreadable::hardwareId, p::TextRead::unreadable, p::TextRead::ready},
      {Unreadable::path, p::TextRead::ready, p::TextRead::unreadable},
      {Unreadable::hardwareIdNoMemory, p::TextRead::noMemory, p::TextRead::ready},
      {Unreadable::pathNoMemory, p::TextRead::ready, p::TextRead::noMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    reset();
    addInterface({u"ID", u"path", c.kind});
    const p::Listing listing = p::beginListing().listing;
    Text text;
    ASSERT_EQ(p::interfaceAt(listing, 0), p::Item::present);
    // The two texts fail independently: an unreadable id does not stop the path from being read,
    // nor the reverse. Such failures belong to the device and are not recorded as misuse.
    EXPECT_EQ(p::readHardwareId(listing, 0, text.units, kUnits), c.hardwareId);
    EXPECT_EQ(p::readDevicePath(listing, 0, text.units, kUnits), c.path);
    p::endListing(listing);
    EXPECT_TRUE(errors().empty());
  }
}

TEST_F(SimWorld, ObserverSeesEachExchangeOnce) {
  addInterface({u"A", u"b"});
  addBoard(u"b", 5);
  std::vector<Exchange> seen;
  setExchangeObserver([&](const Exchange& e) {
    seen.push_back(e);
    (void)callsMade();  // may call back in: runs outside the lock
  });
  const p::Channel ch = openOk(u"b");
  talk(ch, request({0x00, 0x33, 1, 1}));
  // The observer runs once the reply has been read, not at the write, so a single call carries
  // both request and reply.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request, request({0x00, 0x33, 1, 1}));
  EXPECT_EQ(seen[0].reply[1], 0x33);
  p::closeChannel(ch);
}

// With recording off, thousands of listings, opens, exchanges and closes leave every history the
// simulator shows as it was, while boards still answer right, counters count and the observer sees
// each exchange, a reply-less one included. Turning recording on again, or reset(), records again.
TEST_F(SimWorld, RecordingOffKeepsNoHistory) {
  addInterface({u"A", u"b"});
  addBoard(u"b", 5);
  int seen = 0;
  int seenWithoutReply = 0;
  setExchangeObserver([&](const Exchange& e) {
    ++seen;
    seenWithoutReply += e.reply.empty() ? 1 : 0;
    EXPECT_EQ(e.path, u"b");
  });
  setRecording(false);

  // Enough rounds for any history that still grew to show up clearly in the size checks after the
  // loop.
  constexpr int kRounds = 3000;
  Text text;
  for (int i = 0; i < kRounds; ++i) {
    const p::Listing listing = p::beginListing().listing;
    ASSERT_EQ(p::interfaceAt(listing, 0), p::Item::present);
    ASSERT_EQ(p::readDevicePath(listing, 0, text.units, kUnits), p::TextRead::ready);
    p::endListing(listing);

    const p::Channel ch = openOk(u"b");
    const int output = i % 5;
    // The state flips every five rounds, so each output is switched both ways. Round 7, for
    // example, sets output 2 to 1.
    const int state = (i / 5) % 2;
    ASSERT_EQ(talk(ch, request({0x00, 0x33, output, state}))[1], 0x33);
    ASSERT_TRUE(p::writeReport(ch, request({0x00, 0x31}).data(), 65, 1000));  // never read
    p::discardPendingReports(ch);
    const Bytes reply = talk(ch, request({0x00, 0x31}));
    ASSERT_EQ(reply.size(), 65u);
    ASSERT_EQ(reply[3 + static_cast<std::size_t>(output)], state);
    p::closeChannel(ch);
  }

  EXPECT_TRUE(callLog().empty());
  EXPECT_TRUE(exchanges().empty());
  EXPECT_TRUE(waitsRequested().empty());
  EXPECT_EQ(seen, 3 * kRounds);
  EXPECT_EQ(seenWithoutReply, kRounds);  // each unread request, when the next one is written
  // Each round makes 12 calls: four for the listing, one open, two for the first exchange, a write
  // and a drain, two for the second exchange, and one close.
  EXPECT_EQ(callsMade(), 12 * kRounds);
  const Counters c = counters();
  EXPECT_EQ(c.listingsBegun, kRounds);
  EXPECT_EQ(c.listingsEnded, kRounds);
  EXPECT_EQ(c.channelsOpened, kRounds);
  EXPECT_EQ(c.channelsClosed, kRounds);
  EXPECT_EQ(openChannelCount(), 0);

  // Misuse is still counted, not kept.
  p::closeChannel(reinterpret_cast<p::Channel>(0x1234));
  EXPECT_EQ(counters().errors, 1);
  EXPECT_TRUE(errors().empty());

  setRecording(true);
  const p::Channel ch = openOk(u"b");
  talk(ch, request({0x00, 0x31}));
  p::closeChannel(ch);
  // Open, write, read and close. Only the write and the read carry a time bound, hence two waits.
  EXPECT_EQ(callLog().size(), 4u);
  EXPECT_EQ(exchanges().size(), 1u);
  EXPECT_EQ(waitsRequested().size(), 2u);

  setRecording(false);
  reset();  // back to recording
  addInterface({u"A", u"b"});
  addBoard(u"b", 5);
  p::closeChannel(openOk(u"b"));
  EXPECT_EQ(callLog().size(), 2u);
}

TEST_F(SimWorld, DemoBoards) {
  installDemoBoards();
  installDemoBoards();  // nothing added twice
  // Two series of five boards, still ten after the second install.
  EXPECT_EQ(interfaceCount(), 10u);
  // The ids are longer than what is compared; the first 30 units reach exactly to the end of
  // REV_0100.
  EXPECT_EQ(boardHardwareIds(0, 1).substr(0, 30), u"HID\\VID_6B4D&PID_1A21&REV_0100");
  EXPECT_EQ(boardHardwareIds(1, 5).substr(0, 30), u"HID\\VID_6B4D&PID_1A39&REV_0100");
  EXPECT_EQ(text::toUtf8(demoBoardPath(0, 1)),
            "\\\\?\\hid#vid_6b4d&pid_1a21#sim&0&1#{4d1e55b2-f16f-11cf-88cb-001111000030}");
  const p::Channel ch = openOk(demoBoardPath(1, 3));
  EXPECT_EQ(talk(ch, request({0x00, 0x31}))[2], 9);
  p::closeChannel(ch);
}

TEST_F(SimWorld, DelaysAreRealAndThreadsAreSafe) {
  BoardBehaviour slow;
  // Unlike the bounded waits, this delay is slept for real, so the test measures real time.
  slow.delayMicroseconds = 2000;
  addInterface({u"A", u"b"});
  addBoard(u"b", 5, slow);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 10; ++i) {
        const p::OpenedChannel opened = p::openChannel(u"b");
        Bytes reply = talk(opened.channel, request({0x00, 0x31}));
        // EXPECT rather than ASSERT: a fatal failure would return from the lambda at once and skip
        // the close below.
        EXPECT_EQ(reply.size(), 65u);
        p::closeChannel(opened.channel);
      }
    });
  }
  // All threads must have ended before the time, the counters and the exchanges are read, or the
  // totals could still be changing.
  for (auto& t : threads) t.join();
  // 10 sequential exchanges of two 2 ms steps per thread; threads overlap while sleeping.
  const auto took = std::chrono::steady_clock::now() - start;
  // The least one thread can take: 10 exchanges times two steps of 2 ms is 40 ms. The upper bound
  // leaves ample room for a busy machine.
  EXPECT_GE(took, std::chrono::milliseconds(40));
  EXPECT_LT(took, std::chrono::milliseconds(150 * 4));
  EXPECT_EQ(counters().channelsOpened, 40);
  EXPECT_EQ(counters().channelsClosed, 40);
  EXPECT_EQ(exchanges().size(), 40u);
  EXPECT_TRUE(errors().empty());
}

}  // namespace
}  // namespace mirdane::sim
