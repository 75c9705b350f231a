// The slot table, process attach and process detach.
#include "board/slot_table.h"

#include "sim_fixture.h"

namespace mirdane::test {
namespace {

using SlotTableTest = SimTest;

TEST_F(SlotTableTest, AfterLoadEverySlotIsEmpty) {
  // Series count from 0 but board numbers from 1, here and in every call of slot().
  for (int s = 0; s < 2; ++s) {
    for (int b = 1; b <= 5; ++b) {
      EXPECT_EQ(slot(s, b).channel.handle, platform::noChannel());
      EXPECT_EQ(slot(s, b).isOpen, 0);
      EXPECT_EQ(slot(s, b).devicePath[0], u'\0');
    }
  }
  EXPECT_EQ(sim::callsMade(), 0);
}

// Opening each board through the exported function fills exactly one of the ten slots, the one
// at series * 5 + boardNumber - 1 in memory order.
TEST_F(SlotTableTest, IndexingFollowsSeriesAndBoardNumber) {
  // Views the two-dimensional table as ten slots in a row, so the memory order itself is tested.
  // Series 1, board 3 must be slots[7].
  const BoardSlot* const slots = &gSlotTable[0][0];
  for (int series = 0; series < 2; ++series) {
    for (int board = 1; board <= 5; ++board) {
      SCOPED_TRACE(testing::Message() << series << ":" << board);
      sim::reset();
      loadLibrary();
      plug(series, board);
      const MirdaneHandle h = openMirdane(nullptr, series, board);
      ASSERT_NE(h, nullptr);
      for (int k = 0; k < 10; ++k) {
        // Compares two truth values, so it fails both when the expected slot lacks the handle and
        // when another slot holds it.
        EXPECT_EQ(slots[k].channel.handle == h, k == series * 5 + board - 1) << "slot " << k;
      }
      EXPECT_EQ(closeMirdane(h, series, board), 0);
    }
  }
  EXPECT_EQ(sizeof(BoardSlot::devicePath) / sizeof(char16_t), 256u);
  EXPECT_EQ(sizeof(BoardSlot::isOpen), 4u);
  EXPECT_EQ(sizeof(BoardChannel::handle), sizeof(void*));
}

TEST_F(SlotTableTest, AttachMarksSlotsClosedAndKeepsPaths) {
  setPath(slot(0, 2), u"kept");
  slot(1, 4).isOpen = 1;
  // A made-up handle: attach must overwrite it without closing it, which the zero call count below
  // confirms.
  slot(1, 4).channel = BoardChannel{reinterpret_cast<platform::Channel>(0x42), true};
  attachProcess();
  EXPECT_EQ(recordedPath(slot(0, 2)), u"kept");
  EXPECT_EQ(slot(1, 4).isOpen, 0);
  EXPECT_EQ(slot(1, 4).channel.handle, platform::noChannel());
  EXPECT_FALSE(slot(1, 4).channel.lateReplyDue);
  EXPECT_EQ(sim::callsMade(), 0);
  // Attach keeps paths, so the test removes its own from the shared table.
  clear(slot(0, 2).devicePath);
}

TEST_F(SlotTableTest, DetachWithNothingOpenMakesNoPlatformCall) {
  setPath(slot(0, 1), u"recorded but not open");
  detachProcess();
  EXPECT_EQ(sim::callsMade(), 0);
  EXPECT_EQ(recordedPath(slot(0, 1)), u"recorded but not open");  // detach resets nothing
  clear(slot(0, 1).devicePath);
}

// Closing follows the table, not the order of opening: the three still open are slots 0, 2 and 9,
// which are handles[2], handles[1] and handles[0].
TEST_F(SlotTableTest, DetachClosesOpenChannelsInSlotOrderExactlyOnce) {
  // Opened out of slot order: series 1 board 5, series 0 board 3, series 0 board 1.
  std::vector<MirdaneHandle> handles;
  for (auto [s, b] : {std::pair{1, 5}, std::pair{0, 3}, std::pair{0, 1}, std::pair{1, 2}}) {
    plug(s, b);
    handles.push_back(openMirdane(nullptr, s, b));
    ASSERT_NE(handles.back(), nullptr);
  }
  ASSERT_EQ(closeMirdane(handles[3], 1, 2), 0);  // closed before unload: not closed again
  // The log gains one entry per call, so this count is also the position where detach's entries
  // begin.
  const int before = sim::callsMade();
  detachProcess();
  const auto log = sim::callLog();
  EXPECT_EQ(std::vector<std::string>(log.begin() + before, log.end()),
            (std::vector<std::string>{"closeChannel " + sim::channelLabel(handles[2]),
                                      "closeChannel " + sim::channelLabel(handles[1]),
                                      "closeChannel " + sim::channelLabel(handles[0])}));
  EXPECT_EQ(sim::openChannelCount(), 0);
  EXPECT_TRUE(sim::errors().empty());
  loadLibrary();  // a fresh load, so the fixture's own detach finds nothing open
}

TEST_F(SlotTableTest, DetachAfterEverythingClosed) {
  plug(1, 1);
  const MirdaneHandle h = openMirdane(nullptr, 1, 1);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(closeMirdane(h, 1, 1), 0);
  const int before = sim::callsMade();
  detachProcess();
  EXPECT_EQ(sim::callsMade(), before);  // with none open, no platform call
  detachProcess();
  EXPECT_EQ(sim::callsMade(), before);
}

TEST_F(SlotTableTest, DropChannelClosesOnceAndMarksClosed) {
  const std::u16string path = plug(0, 4);
  BoardSlot& s = slot(0, 4);
  // Filled by hand, with lateReplyDue set, to show that dropChannel clears the flag along with the
  // handle. Left standing, it would be taken as true of the next channel opened in this slot.
  s.channel = BoardChannel{openBoardChannel(path.c_str()), true};
  s.isOpen = 1;
  dropChannel(s);
  EXPECT_EQ(s.channel.handle, platform::noChannel());
  EXPECT_FALSE(s.channel.lateReplyDue) << "nothing can be due on the slot's next channel";
  EXPECT_EQ(s.isOpen, 0);
  const int before = sim::callsMade();
  // The first drop left the slot marked closed, so this one makes no platform call, and a cleanup
  // path may drop a slot without checking it first.
  dropChannel(s);  // nothing left to close
  EXPECT_EQ(sim::callsMade(), before);
  EXPECT_EQ(sim::counters().channelsClosed, 1);
}

}  // namespace
}  // namespace mirdane::test
