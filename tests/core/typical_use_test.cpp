// A host's typical session, end to end, with every platform call and every byte on the wire.
#include "sim_fixture.h"

namespace mirdane::test {
namespace {

using TypicalUseTest = SimTest;

TEST_F(TypicalUseTest, OpenSwitchOneOutputCloseUnload) {
  // One HID device that is not a board, then series 0 board 1.
  sim::addInterface({sim::multiString({u"HID\\VID_046D&PID_C52B&REV_1211"}), u"\\\\?\\hid#mouse"});
  const std::u16string path = plug(0, 1);
  const std::string p = text::toUtf8(path);

  // 1-3: open series 0 board 1.
  const MirdaneHandle h = openMirdane(nullptr, 0, 1);
  ASSERT_NE(h, nullptr);
  const auto exchanges = sim::exchanges();
  ASSERT_EQ(exchanges.size(), 1u);
  const Bytes probe = {0x00, 0x31, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(exchanges[0].request, probe);
  EXPECT_EQ(exchanges[0].path, path);
  EXPECT_EQ(exchanges[0].reply[1], 0x31);
  EXPECT_EQ(exchanges[0].reply[2], 0x05);
  EXPECT_EQ(recordedPath(slot(0, 1)), path);
  EXPECT_EQ(slot(0, 1).channel.handle, h);
  EXPECT_EQ(slot(0, 1).isOpen, 1);

  auto log = sim::callLog();
  // The probe channel: the one the first exchange ran on, which is closed now. A live channel at
  // the time, or the simulator would have recorded I/O on an unknown one.
  ASSERT_GE(log.size(), 9u);
  const std::string probeChannel = log[8].substr(std::string("writeReport ").size());
  EXPECT_TRUE(sim::errors().empty());
  EXPECT_FALSE(sim::channelIsOpen(reinterpret_cast<const void*>(
      static_cast<std::uintptr_t>(std::stoull(probeChannel, nullptr, 16)))));
  const std::vector<std::string> openCalls = {
      "beginListing",     "interfaceAt 0",
      "readHardwareId 0",  // not a board: next index
      "interfaceAt 1",    "readHardwareId 1", "readDevicePath 1",
      "openChannel " + p,  // the probe channel
                           // (index 7 on checked below)
  };
  ASSERT_EQ(log.size(), 13u);
  // The scan ends its one listing, and it is the listing begun: the simulator records ending any
  // other.
  EXPECT_EQ(log[11].rfind("endListing 0x", 0), 0u) << log[11];
  EXPECT_EQ(sim::counters().listingsEnded, 1);
  EXPECT_TRUE(sim::errors().empty());
  log.erase(log.begin() + 11);
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 7), openCalls);
  EXPECT_EQ(std::vector<std::string>(log.begin() + 7, log.end()),
            (std::vector<std::string>{"discardPendingReports " + probeChannel,
                                      "writeReport " + probeChannel, "readReport " + probeChannel,
                                      "closeChannel " + probeChannel,
                                      "openChannel " + p}))  // the caller's channel
      << "full log size " << log.size();
  EXPECT_NE(probeChannel, sim::channelLabel(h));

  // 4: switch output 3 on.
  const int before = sim::callsMade();
  ASSERT_EQ(writeRelayOutput(h, 0, 1, 3, 1), 0);
  const Bytes writeOne = {0x00, 0x33, 0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(writeOne.size(), 65u);
  ASSERT_EQ(probe.size(), 65u);
  EXPECT_EQ(sim::exchanges().back().request, writeOne);
  EXPECT_EQ(sim::exchanges().back().reply[1], 0x33);
  EXPECT_EQ(sim::exchanges().back().reply[2], 0x00);
  EXPECT_EQ(sim::boardState(path), (Bytes{0, 0, 1, 0, 0}));
  log = sim::callLog();
  const std::string hl = sim::channelLabel(h);
  EXPECT_EQ(std::vector<std::string>(log.begin() + before, log.end()),
            (std::vector<std::string>{"discardPendingReports " + hl, "writeReport " + hl,
                                      "readReport " + hl}));

  // 5: close; the path stays recorded.
  const int beforeClose = sim::callsMade();
  ASSERT_EQ(closeMirdane(h, 0, 1), 0);
  log = sim::callLog();
  EXPECT_EQ(std::vector<std::string>(log.begin() + beforeClose, log.end()),
            (std::vector<std::string>{"closeChannel " + hl}));
  EXPECT_EQ(slot(0, 1).isOpen, 0);
  EXPECT_EQ(slot(0, 1).channel.handle, platform::noChannel());
  EXPECT_EQ(recordedPath(slot(0, 1)), path);

  // 6: unload with nothing open: no platform call.
  const int beforeUnload = sim::callsMade();
  detachProcess();
  EXPECT_EQ(sim::callsMade(), beforeUnload);
  EXPECT_TRUE(consistent());
  const sim::Counters c = sim::counters();
  EXPECT_EQ(c.channelsOpened, 2);
  EXPECT_EQ(c.channelsClosed, 2);
  EXPECT_EQ(c.listingsBegun, 1);
  EXPECT_EQ(c.listingsEnded, 1);
}

TEST_F(TypicalUseTest, UnloadWhileOpenClosesTheChannelOnce) {
  plug(0, 1);
  const MirdaneHandle h = openMirdane(nullptr, 0, 1);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(writeRelayOutput(h, 0, 1, 3, 1), 0);
  const int before = sim::callsMade();
  detachProcess();
  const auto log = sim::callLog();
  EXPECT_EQ(std::vector<std::string>(log.begin() + before, log.end()),
            (std::vector<std::string>{"closeChannel " + sim::channelLabel(h)}));
  EXPECT_EQ(sim::openChannelCount(), 0);
  EXPECT_TRUE(releasedExactlyOnce());
  loadLibrary();
}

}  // namespace
}  // namespace mirdane::test

namespace mirdane::test {
namespace {

// The whole session, with each of its platform calls failing in turn: every result is a clean
// success or failure, and nothing obtained is left behind or released twice.
TEST_F(TypicalUseTest, EveryPlatformCallFailingInTurn) {
  auto session = [] {
    plug(0, 1);
    plug(1, 2);
    const MirdaneHandle h = openMirdane(nullptr, 0, 1);
    const MirdaneHandle h9 = openMirdane(nullptr, 1, 2);
    std::uint8_t values[9] = {1, 0, 1, 0, 1, 0, 1, 0, 1};
    std::uint8_t buffer[9] = {};
    return std::vector<int>{resultOf(h),
                            resultOf(h9),
                            writeRelayOutput(h, 0, 1, 3, 1),
                            writeRelayOutputAll(h9, 1, 2, values, 9),
                            readRelayData(h9, 1, 2, buffer, 9),
                            closeMirdane(h, 0, 1)};
  };
  sim::reset();
  loadLibrary();
  ASSERT_EQ(session(), std::vector<int>(6, 0));
  failEachCallInTurn(session);
}

}  // namespace
}  // namespace mirdane::test
