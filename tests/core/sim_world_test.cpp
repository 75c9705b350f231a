// The simulated platform on its own, driven through src/platform/platform.h as the core drives it.
#include "platform/sim/sim_world.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/platform.h"

namespace mirdane::sim {
namespace {

namespace p = mirdane::platform;
using Bytes = std::vector<std::uint8_t>;

Bytes request(std::initializer_list<int> head) {
  Bytes bytes(65, 0xFF);
  std::size_t i = 0;
  for (int b : head) bytes[i++] = static_cast<std::uint8_t>(b);
  return bytes;
}

class SimWorld : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }

  // Writes `req` and reads one report; the reply is empty when the read failed.
  static Bytes talk(p::Channel ch, const Bytes& req, bool* wrote = nullptr) {
    const bool ok = p::writeReport(ch, req.data(), req.size(), 1000);
    if (wrote != nullptr) *wrote = ok;
    if (!ok) return {};
    Bytes reply(65, 0xEE);
    return p::readReport(ch, reply.data(), reply.size(), 1000) ? reply : Bytes{};
  }

  static p::Channel openOk(const std::u16string& path) {
    const p::OpenedChannel opened = p::openChannel(path.c_str());
    EXPECT_TRUE(opened.lastErrorClear);
    EXPECT_NE(opened.channel, nullptr);
    EXPECT_NE(opened.channel, p::noChannel());
    return opened.channel;
  }
};

TEST_F(SimWorld, ListsInterfacesInOrderWithIdsAndPaths) {
  addInterface({multiString({u"FIRST", u"SECOND"}), u"path-a"});
  addInterface({u"ONLY", u"path-b"});  // terminators supplied by the simulator
  const p::DeviceSet set = p::beginDeviceSet();
  p::PlatformRecord iface{}, device{};

  ASSERT_TRUE(p::enumerateInterface(set, 0, iface));
  ASSERT_TRUE(p::selectDeviceElement(set, 0, device));
  std::size_t bytes = 0;
  ASSERT_TRUE(p::hardwareIdBytes(set, device, bytes));
  EXPECT_EQ(bytes, (5 + 1 + 6 + 1 + 1) * 2u);
  void* block = p::obtainBlock(bytes);
  ASSERT_TRUE(p::fetchHardwareId(set, device, block, bytes));
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(block), bytes / 2),
            std::u16string(u"FIRST\0SECOND\0\0", 14));
  p::releaseBlock(block);

  ASSERT_TRUE(p::devicePathBytes(set, iface, bytes));
  EXPECT_EQ(bytes, 4 + 7 * 2u);
  block = p::obtainBlock(bytes);
  std::size_t offset = 0;
  ASSERT_TRUE(p::fetchDevicePath(set, iface, block, bytes, offset));
  EXPECT_EQ(offset, 4u);
  std::uint32_t cbSize = 0;
  std::memcpy(&cbSize, block, 4);
  EXPECT_EQ(cbSize, 8u);
  std::u16string path(6, u'?');
  std::memcpy(path.data(), static_cast<const char*>(block) + offset, 12);
  EXPECT_EQ(path, u"path-a");
  p::releaseBlock(block);

  ASSERT_TRUE(p::enumerateInterface(set, 1, iface));
  ASSERT_TRUE(p::selectDeviceElement(set, 1, device));
  ASSERT_TRUE(p::hardwareIdBytes(set, device, bytes));
  EXPECT_EQ(bytes, (4 + 2) * 2u);
  EXPECT_FALSE(p::enumerateInterface(set, 2, iface));
  p::endDeviceSet(set);

  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(counters().setsBegun, 1);
  EXPECT_EQ(counters().setsEnded, 1);
  EXPECT_EQ(counters().blocksObtained, counters().blocksReleased);
}

TEST_F(SimWorld, SetIsASnapshotAndUnplugRemovesFromLaterSets) {
  addInterface({u"A", u"pa"});
  addInterface({u"B", u"pb"});
  const p::DeviceSet before = p::beginDeviceSet();
  removeInterface(u"pa");
  addInterface({u"A", u"pa"});  // plugged back: now listed last
  const p::DeviceSet after = p::beginDeviceSet();
  p::PlatformRecord rec{};
  std::size_t bytes = 0;
  std::vector<char16_t> block;

  auto pathAt = [&](p::DeviceSet set, std::uint32_t i) {
    EXPECT_TRUE(p::enumerateInterface(set, i, rec));
    EXPECT_TRUE(p::devicePathBytes(set, rec, bytes));
    void* b = p::obtainBlock(bytes);
    std::size_t offset = 0;
    EXPECT_TRUE(p::fetchDevicePath(set, rec, b, bytes, offset));
    std::u16string path(reinterpret_cast<const char16_t*>(static_cast<const char*>(b) + offset));
    p::releaseBlock(b);
    return path;
  };
  EXPECT_EQ(pathAt(before, 0), u"pa");
  EXPECT_EQ(pathAt(after, 0), u"pb");
  EXPECT_EQ(pathAt(after, 1), u"pa");
  p::endDeviceSet(before);
  p::endDeviceSet(after);
  EXPECT_TRUE(errors().empty());
}

TEST_F(SimWorld, OpenGivesUniqueHandlesOnlyForPresentBoards) {
  addInterface({u"A", u"board"});
  addBoard(u"board", 5);
  addInterface({u"B", u"no-board"});

  const p::Channel a = openOk(u"board");
  const p::Channel b = openOk(u"board");
  EXPECT_NE(a, b);
  EXPECT_TRUE(channelIsOpen(a));

  for (const char16_t* path : {u"no-board", u"nowhere"}) {
    const p::OpenedChannel none = p::openChannel(path);
    EXPECT_EQ(none.channel, p::noChannel());
    EXPECT_FALSE(none.lastErrorClear);
  }
  p::closeChannel(a);
  p::closeChannel(b);
  EXPECT_FALSE(channelIsOpen(a));
  EXPECT_EQ(counters().channelsOpened, 2);
  EXPECT_EQ(counters().channelsClosed, 2);
  EXPECT_TRUE(errors().empty());

  p::closeChannel(a);                                     // twice
  p::closeChannel(reinterpret_cast<p::Channel>(0x1234));  // never opened
  EXPECT_EQ(counters().channelsClosed, 2);
  EXPECT_EQ(counters().errors, 2);
}

TEST_F(SimWorld, BoardAnswersTheProtocol) {
  addInterface({u"A", u"b9"});
  addBoard(u"b9", 9);
  const p::Channel ch = openOk(u"b9");

  Bytes reply = talk(ch, request({0x00, 0x31, 0xFF}));
  ASSERT_EQ(reply.size(), 65u);
  EXPECT_EQ(reply[0], 0x00);
  EXPECT_EQ(reply[1], 0x31);
  EXPECT_EQ(reply[2], 9);
  EXPECT_EQ(Bytes(reply.begin() + 3, reply.begin() + 12), Bytes(9, 0));

  reply = talk(ch, request({0x00, 0x32, 9, 1, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(reply[1], 0x32);
  EXPECT_EQ(reply[2], 0x00);
  EXPECT_EQ(boardState(u"b9"), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 1}));

  reply = talk(ch, request({0x00, 0x33, 2, 1}));
  EXPECT_EQ(reply[1], 0x33);
  EXPECT_EQ(reply[2], 0x00);
  EXPECT_EQ(boardState(u"b9"), (Bytes{1, 0, 1, 0, 0, 0, 0, 0, 1}));

  reply = talk(ch, request({0x00, 0x31, 9}));
  EXPECT_EQ(Bytes(reply.begin() + 3, reply.begin() + 12), (Bytes{1, 0, 1, 0, 0, 0, 0, 0, 1}));

  const auto log = exchanges();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].path, u"b9");
  EXPECT_EQ(log[1].request, request({0x00, 0x32, 9, 1, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(log[1].reply[1], 0x32);
  p::closeChannel(ch);
  EXPECT_TRUE(errors().empty());
}

TEST_F(SimWorld, Misbehaviours) {
  struct Case {
    const char* name;
    BoardBehaviour how;
    bool writes;
    int byte0, byte1, byte2;  // -1: the read fails
  };
  BoardBehaviour wrongCount, wrongEcho, refuses, noWrite, noRead, silent, slowWrite, reportId;
  wrongCount.reportedOutputCount = 9;
  wrongEcho.echoOffset = 1;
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
    reset();
    addInterface({u"A", u"b"});
    addBoard(u"b", 5, c.how);
    const p::Channel ch = openOk(u"b");
    bool wrote = false;
    const Bytes reply = talk(ch, request({0x00, 0x31, 0xFF}), &wrote);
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
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(simulatedWaitMilliseconds(), 1000u);
  EXPECT_EQ(waitsRequested(), (std::vector<std::uint32_t>{1000, 1000}));
  p::closeChannel(ch);
}

TEST_F(SimWorld, LateReplyIsQueuedUntilReadOrDiscarded) {
  BoardBehaviour late;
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
  EXPECT_EQ(talk(ch, request({0x00, 0x31}))[1], 0x33);
  EXPECT_EQ(exchanges().back().reply[1], 0x33);  // recorded as read
  p::closeChannel(ch);
  EXPECT_TRUE(errors().empty());
}

TEST_F(SimWorld, ReplyDueAtAMomentArrivesWhenTheClockPassesIt) {
  BoardBehaviour late;
  late.lateReplies = 1;
  late.lateReplyMilliseconds = 1400;
  addInterface({u"A", u"b"});
  addBoard(u"b", 5, late);
  const p::Channel ch = openOk(u"b");
  Bytes reply(65, 0xEE);
  const Bytes one = request({0x00, 0x33, 0, 1});
  const Bytes read = request({0x00, 0x31, 5});

  ASSERT_TRUE(p::writeReport(ch, one.data(), 65, 1000));
  EXPECT_FALSE(p::readReport(ch, reply.data(), 65, 1000));
  EXPECT_EQ(simulatedWaitMilliseconds(), 1000u);
  p::discardPendingReports(ch);  // nothing has arrived yet: nothing to drop
  // The next request's reply comes only after the late one, and a read waits just until the
  // late one arrives.
  ASSERT_TRUE(p::writeReport(ch, read.data(), 65, 1000));
  EXPECT_TRUE(p::readReport(ch, reply.data(), 65, 1000));
  EXPECT_EQ(simulatedWaitMilliseconds(), 1400u);
  EXPECT_EQ(reply[1], 0x33);
  EXPECT_TRUE(p::readReport(ch, reply.data(), 65, 1000));
  EXPECT_EQ(reply[1], 0x31);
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
  openFaultAt(1, OpenFault::lastErrorSet);
  const p::Channel first = openOk(u"b");
  const p::OpenedChannel second = p::openChannel(u"b");
  EXPECT_FALSE(second.lastErrorClear);
  EXPECT_TRUE(channelIsOpen(second.channel));
  const p::Channel third = openOk(u"b");  // only the one open misbehaved

  openReturnsNoHandle(true);
  EXPECT_EQ(p::openChannel(u"b").channel, nullptr);
  setOpenFault(OpenFault::invalidHandle);
  const p::OpenedChannel invalid = p::openChannel(u"b");
  EXPECT_EQ(invalid.channel, p::noChannel());
  EXPECT_TRUE(invalid.lastErrorClear);
  setOpenFault(OpenFault::none);
  EXPECT_EQ(counters().channelsOpened, 3);
  for (p::Channel ch : {first, second.channel, third}) p::closeChannel(ch);
  EXPECT_TRUE(errors().empty());
}

TEST_F(SimWorld, FailCallNumberFailsEachKindNaturally) {
  addInterface({u"A", u"b"});
  addBoard(u"b", 5);
  const int start = callsMade();

  failCallNumber(0);
  const p::DeviceSet unusable = p::beginDeviceSet();
  p::PlatformRecord rec{}, dev{};
  EXPECT_FALSE(p::enumerateInterface(unusable, 0, rec));
  p::endDeviceSet(unusable);

  const p::DeviceSet set = p::beginDeviceSet();
  failCallNumber(0);
  EXPECT_FALSE(p::enumerateInterface(set, 0, rec));
  ASSERT_TRUE(p::enumerateInterface(set, 0, rec));
  failCallNumber(0);
  EXPECT_FALSE(p::selectDeviceElement(set, 0, dev));
  ASSERT_TRUE(p::selectDeviceElement(set, 0, dev));
  std::size_t bytes = 0, offset = 0;
  failCallNumber(0);
  EXPECT_FALSE(p::hardwareIdBytes(set, dev, bytes));
  ASSERT_TRUE(p::hardwareIdBytes(set, dev, bytes));
  failCallNumber(0);
  EXPECT_EQ(p::obtainBlock(bytes), nullptr);
  void* block = p::obtainBlock(bytes);
  failCallNumber(0);
  EXPECT_FALSE(p::fetchHardwareId(set, dev, block, bytes));
  p::releaseBlock(block);
  failCallNumber(0);
  EXPECT_FALSE(p::devicePathBytes(set, rec, bytes));
  ASSERT_TRUE(p::devicePathBytes(set, rec, bytes));
  block = p::obtainBlock(bytes);
  failCallNumber(0);
  EXPECT_FALSE(p::fetchDevicePath(set, rec, block, bytes, offset));
  p::releaseBlock(block);
  p::endDeviceSet(set);

  failCallNumber(0);
  const p::OpenedChannel failed = p::openChannel(u"b");
  EXPECT_EQ(failed.channel, p::noChannel());
  EXPECT_FALSE(failed.lastErrorClear);
  const p::Channel ch = openOk(u"b");
  const Bytes req = request({0x00, 0x31});
  Bytes reply(65);
  failCallNumber(0);
  EXPECT_FALSE(p::writeReport(ch, req.data(), 65, 1000));
  failCallNumber(1);  // the read after this write
  EXPECT_TRUE(p::writeReport(ch, req.data(), 65, 1000));
  EXPECT_FALSE(p::readReport(ch, reply.data(), 65, 1000));
  failCall("readReport", 1);
  p::discardPendingReports(ch);
  EXPECT_TRUE(p::writeReport(ch, req.data(), 65, 1000));
  EXPECT_TRUE(p::readReport(ch, reply.data(), 65, 1000));
  EXPECT_TRUE(p::writeReport(ch, req.data(), 65, 1000));
  EXPECT_FALSE(p::readReport(ch, reply.data(), 65, 1000));
  p::closeChannel(ch);

  const auto log = callLog();
  EXPECT_EQ(log[static_cast<std::size_t>(start)], "beginDeviceSet (fault)");
  EXPECT_EQ(callsMade() - start, static_cast<int>(log.size()) - start);
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_EQ(counters().setsBegun, 2);
  EXPECT_EQ(counters().setsEnded, 2);
  EXPECT_EQ(counters().blocksObtained, counters().blocksReleased);
}

TEST_F(SimWorld, DetectsMisuse) {
  addInterface({u"A", u"b"});
  void* block = p::obtainBlock(8);
  p::releaseBlock(block);
  p::releaseBlock(block);  // twice
  int local = 0;
  p::releaseBlock(&local);  // never obtained
  EXPECT_EQ(counters().blocksReleased, 1);

  const p::DeviceSet set = p::beginDeviceSet();
  p::PlatformRecord rec{};
  ASSERT_TRUE(p::enumerateInterface(set, 0, rec));
  std::size_t bytes = 0, offset = 0;
  ASSERT_TRUE(p::devicePathBytes(set, rec, bytes));
  char notABlock[64];
  EXPECT_FALSE(p::fetchDevicePath(set, rec, notABlock, bytes, offset));
  p::endDeviceSet(set);
  p::endDeviceSet(set);  // twice
  Bytes reply(65);
  EXPECT_FALSE(p::readReport(reinterpret_cast<p::Channel>(0x99), reply.data(), 65, 1000));
  EXPECT_EQ(counters().errors, 5);
  EXPECT_EQ(errors().size(), 5u);
}

TEST_F(SimWorld, UnreadableInterfaces) {
  const Unreadable kinds[] = {Unreadable::deviceElement,    Unreadable::hardwareIdSize,
                              Unreadable::hardwareIdNoSize, Unreadable::hardwareIdFetch,
                              Unreadable::pathSize,         Unreadable::pathNoSize,
                              Unreadable::pathFetch};
  for (Unreadable kind : kinds) {
    reset();
    addInterface({u"ID", u"path", kind});
    const p::DeviceSet set = p::beginDeviceSet();
    p::PlatformRecord rec{}, dev{};
    ASSERT_TRUE(p::enumerateInterface(set, 0, rec));
    bool ok = p::selectDeviceElement(set, 0, dev);
    std::size_t bytes = 0, offset = 0;
    ok = ok && p::hardwareIdBytes(set, dev, bytes) && bytes > 0;
    void* block = ok ? p::obtainBlock(bytes) : nullptr;
    ok = ok && p::fetchHardwareId(set, dev, block, bytes);
    if (block != nullptr) p::releaseBlock(block);
    block = nullptr;
    ok = ok && p::devicePathBytes(set, rec, bytes) && bytes > 0;
    block = ok ? p::obtainBlock(bytes) : nullptr;
    ok = ok && p::fetchDevicePath(set, rec, block, bytes, offset);
    if (block != nullptr) p::releaseBlock(block);
    p::endDeviceSet(set);
    EXPECT_FALSE(ok) << static_cast<int>(kind);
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
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request, request({0x00, 0x33, 1, 1}));
  EXPECT_EQ(seen[0].reply[1], 0x33);
  p::closeChannel(ch);
}

TEST_F(SimWorld, DemoBoards) {
  installDemoBoards();
  installDemoBoards();  // nothing added twice
  EXPECT_EQ(interfaceCount(), 10u);
  EXPECT_EQ(boardHardwareIds(0, 1).substr(0, 30), u"HID\\VID_6B4D&PID_1A21&REV_0100");
  EXPECT_EQ(boardHardwareIds(1, 5).substr(0, 30), u"HID\\VID_6B4D&PID_1A39&REV_0100");
  EXPECT_EQ(toUtf8(demoBoardPath(0, 1)),
            "\\\\?\\hid#vid_6b4d&pid_1a21#sim&0&1#{4d1e55b2-f16f-11cf-88cb-001111000030}");
  const p::Channel ch = openOk(demoBoardPath(1, 3));
  EXPECT_EQ(talk(ch, request({0x00, 0x31}))[2], 9);
  p::closeChannel(ch);
}

TEST_F(SimWorld, DelaysAreRealAndThreadsAreSafe) {
  BoardBehaviour slow;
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
        EXPECT_EQ(reply.size(), 65u);
        p::closeChannel(opened.channel);
      }
    });
  }
  for (auto& t : threads) t.join();
  // 10 sequential exchanges of two 2 ms steps per thread; threads overlap while sleeping.
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(40));
  EXPECT_LT(took, std::chrono::milliseconds(150 * 4));
  EXPECT_EQ(counters().channelsOpened, 40);
  EXPECT_EQ(counters().channelsClosed, 40);
  EXPECT_EQ(exchanges().size(), 40u);
  EXPECT_TRUE(errors().empty());
}

}  // namespace
}  // namespace mirdane::sim
