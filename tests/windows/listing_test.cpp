// The Windows platform's listing code with the core's scan on top, on the substitute device list
// and a counting heap: the set-up calls and heap blocks of a scan in their order, each of them
// failing in turn, and the bounded copy of the texts into the core's buffers.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/slot_table.h"
#include "counting_heap.h"
#include "device_list.h"
#include "discovery/find_board.h"
#include "pipe_board.h"
#include "platform/platform.h"

namespace {

namespace platform = mirdane::platform;
using device_list::DeviceList;
using device_list::Entry;
using pipe_board::PipeBoard;
using Lines = std::vector<std::string>;

const std::wstring kMouse = L"HID\\VID_046D&PID_C52B&REV_1211";
const std::wstring kBoard = L"HID\\VID_6B4D&PID_1A21&REV_0100";
const std::wstring kMousePath = L"\\\\?\\hid#mouse";

DeviceList& devices() {
  static DeviceList list;
  return list;
}

std::string bytesOf(std::size_t units) { return std::to_string(units * sizeof(wchar_t)); }

std::string kindOf(const std::string& line) { return line.substr(0, line.find(' ')); }

// The interface or element index a set-up call names: the word after its name.
std::string indexIn(const std::string& line) {
  const std::size_t from = line.find(' ');
  if (from == std::string::npos) return {};
  return line.substr(from + 1, line.find(' ', from + 1) - from - 1);
}

bool isHeapLine(const std::string& line) { return line.rfind("Heap", 0) == 0; }

// The set-up calls of a log, without the heap's lines.
Lines setUpCalls(const Lines& log) {
  Lines calls;
  for (const auto& line : log) {
    if (!isHeapLine(line)) calls.push_back(line);
  }
  return calls;
}

class Listing : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(devices().ready()) << "setupapi.dll beside the test is not the substitute";
    fresh();
  }

  void TearDown() override { EXPECT_TRUE(allReleasedOnce()); }

  // A fresh machine: empty counts and log, the slot table as a load leaves it.
  static void fresh() {
    devices().resetCounters();
    counting_heap::reset();
    counting_heap::setLog([](const std::string& line) { devices().logLine(line); });
    std::memset(static_cast<void*>(&mirdane::gSlotTable), 0, sizeof mirdane::gSlotTable);
    mirdane::attachProcess();
  }

  // Every set destroyed and every block released exactly once, and nothing misused.
  static testing::AssertionResult allReleasedOnce() {
    mirdane::detachProcess();
    const substitute::Counters c = devices().counters();
    const counting_heap::Counts heap = counting_heap::counts();
    if (c.setsCreated != c.setsDestroyed || c.failedSetsHandedOut != c.failedSetsDestroyed ||
        c.unknownSets != 0 || c.wrongRecordSizes != 0 || c.wrongListQueries != 0 ||
        c.otherMisuse != 0) {
      return testing::AssertionFailure()
             << "sets " << c.setsCreated << " created, " << c.setsDestroyed << " destroyed; failed "
             << c.failedSetsHandedOut << " handed out, " << c.failedSetsDestroyed
             << " destroyed; misuse " << c.unknownSets << "/" << c.wrongRecordSizes << "/"
             << c.wrongListQueries << "/" << c.otherMisuse;
    }
    if (heap.obtained != heap.released || heap.live != 0 || heap.misuse != 0) {
      return testing::AssertionFailure()
             << "blocks " << heap.obtained << " obtained, " << heap.released << " released, "
             << heap.misuse << " misused";
    }
    return testing::AssertionSuccess();
  }

  // A mouse, then series 0 board 1 behind `board`.
  static void mouseAndBoard(const PipeBoard& board) {
    devices().set({{{kMouse}, kMousePath}, {{kBoard, L"HID\\VID_6B4D&PID_1A21"}, board.path()}});
  }
};

TEST_F(Listing, ScanMakesItsSetUpCallsAndHeapBlocksInOrder) {
  PipeBoard board(5);
  mouseAndBoard(board);
  ASSERT_TRUE(mirdane::findBoard(0, 1));

  const std::string mouseIds = bytesOf(kMouse.size() + 2);
  const std::string boardIds = bytesOf(kBoard.size() + 1 + 21 + 2);
  const std::string detail = std::to_string(4 + (board.path().size() + 1) * sizeof(wchar_t));
  EXPECT_EQ(devices().calls(),
            (Lines{
                "SetupDiGetClassDevsW",
                "HeapAlloc 40",  // the listing: its set and interface record
                "SetupDiEnumDeviceInterfaces 0", "SetupDiEnumDeviceInfo 0",
                "SetupDiGetDeviceRegistryPropertyW 0 size", "HeapAlloc " + mouseIds,
                "SetupDiGetDeviceRegistryPropertyW 0 fetch " + mouseIds,
                "HeapFree " + mouseIds,  // not a board: next index
                "SetupDiEnumDeviceInterfaces 1", "SetupDiEnumDeviceInfo 1",
                "SetupDiGetDeviceRegistryPropertyW 1 size", "HeapAlloc " + boardIds,
                "SetupDiGetDeviceRegistryPropertyW 1 fetch " + boardIds, "HeapFree " + boardIds,
                "SetupDiGetDeviceInterfaceDetailW 1 size", "HeapAlloc " + detail,
                "SetupDiGetDeviceInterfaceDetailW 1 fetch " + detail, "HeapFree " + detail,
                // the probe runs here, outside the set-up interface
                "SetupDiDestroyDeviceInfoList",  // the set first,
                "HeapFree 40",                   // then the listing's block
            }));
}

TEST_F(Listing, EachSetUpCallFailingInTurn) {
  PipeBoard board(5);  // one path for every run, so the sizes are the same in each
  mouseAndBoard(board);
  ASSERT_TRUE(mirdane::findBoard(0, 1));
  const Lines clean = setUpCalls(devices().calls());
  EXPECT_TRUE(allReleasedOnce());
  ASSERT_EQ(clean.size(), 12u);
  for (std::size_t n = 0; n < clean.size(); ++n) {
    const std::string kind = kindOf(clean[n]);
    if (kind == "SetupDiDestroyDeviceInfoList") continue;  // its failure could change nothing
    SCOPED_TRACE(clean[n]);
    fresh();
    mouseAndBoard(board);
    devices().failCall(static_cast<int>(n));
    // A failure on the mouse's element or texts skips the mouse; any other ends the listing or
    // skips the board.
    const bool aboutTheMouse = indexIn(clean[n]) == "0";
    const bool found = aboutTheMouse && kind != "SetupDiEnumDeviceInterfaces";
    EXPECT_EQ(mirdane::findBoard(0, 1), found);
    const Lines calls = setUpCalls(devices().calls());
    ASSERT_GT(calls.size(), n);
    EXPECT_EQ(calls[n], clean[n] + " (fault)");
    EXPECT_EQ(calls.back(), "SetupDiDestroyDeviceInfoList");
    EXPECT_TRUE(allReleasedOnce());
  }
}

TEST_F(Listing, EachHeapBlockFailingInTurnEndsTheCallAtOnce) {
  PipeBoard board(5);
  mouseAndBoard(board);
  ASSERT_TRUE(mirdane::findBoard(0, 1));
  const int blocks = counting_heap::counts().obtained;
  ASSERT_EQ(blocks, 4);
  EXPECT_TRUE(allReleasedOnce());

  for (int k = 0; k < blocks; ++k) {
    SCOPED_TRACE(k);
    fresh();
    mouseAndBoard(board);
    counting_heap::failBlock(k);
    EXPECT_FALSE(mirdane::findBoard(0, 1));
    const Lines log = devices().calls();
    std::size_t fault = 0;
    while (fault < log.size() && log[fault].find("(fault)") == std::string::npos) ++fault;
    ASSERT_LT(fault, log.size());
    EXPECT_EQ(kindOf(log[fault]), "HeapAlloc");
    // Nothing more is asked of the set: it is destroyed, then the listing's block freed.
    const Lines rest(log.begin() + static_cast<long>(fault) + 1, log.end());
    const Lines expected = k == 0 ? Lines{"SetupDiDestroyDeviceInfoList"}
                                  : Lines{"SetupDiDestroyDeviceInfoList", "HeapFree 40"};
    EXPECT_EQ(rest, expected);
    EXPECT_EQ(board.connectionCount(), 1) << "only the clean run's probe reached the board";
    EXPECT_TRUE(allReleasedOnce());
  }
}

// The texts as the platform hands them to the core: at most 255 units and a NUL, never read past
// the block the set-up interface filled.
TEST_F(Listing, TextsAreCopiedWithinTheirBlockAndTheCoresBuffer) {
  constexpr std::size_t kUnits = 256;
  struct Case {
    const char* name;
    std::size_t idUnits, pathUnits;
    int cut;
    platform::TextRead id, path;
  };
  using R = platform::TextRead;
  const Case cases[] = {
      {"both 255 units", 255, 255, substitute::kCutNothing, R::ready, R::ready},
      {"identifier 256 units", 256, 40, substitute::kCutNothing, R::unreadable, R::ready},
      {"path 256 units", 40, 256, substitute::kCutNothing, R::ready, R::unreadable},
      {"path 1000 units", 40, 1000, substitute::kCutNothing, R::ready, R::unreadable},
      // 6 bytes of detail record, less than its 8-byte fixed part on x64.
      {"empty path", 40, 0, substitute::kCutNothing, R::ready, R::unreadable},
      {"identifiers without terminators", 40, 40, substitute::kCutHardwareIdTerminators,
       R::unreadable, R::ready},
      {"path without its terminator", 40, 40, substitute::kCutPathTerminator, R::ready,
       R::unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    const std::wstring id = kBoard + std::wstring(c.idUnits - kBoard.size(), L'x');
    const std::wstring path(c.pathUnits, L'p');
    Entry entry{{id, L"second"}, path};
    entry.cut = c.cut;
    devices().set({entry});

    const platform::BegunListing begun = platform::beginListing();
    ASSERT_FALSE(begun.noMemory);
    ASSERT_EQ(platform::interfaceAt(begun.listing, 0), platform::Item::present);
    char16_t text[kUnits + 1];
    text[kUnits] = u'#';
    EXPECT_EQ(platform::readHardwareId(begun.listing, 0, text, kUnits), c.id);
    if (c.id == R::ready) {
      EXPECT_EQ(std::u16string(text), std::u16string(id.begin(), id.end()));
    }
    EXPECT_EQ(platform::readDevicePath(begun.listing, 0, text, kUnits), c.path);
    if (c.path == R::ready) {
      EXPECT_EQ(std::u16string(text), std::u16string(path.begin(), path.end()));
    }
    EXPECT_EQ(text[kUnits], u'#') << "written past the buffer";
    EXPECT_EQ(platform::interfaceAt(begun.listing, 1), platform::Item::over);
    platform::endListing(begun.listing);
    EXPECT_TRUE(allReleasedOnce());
  }
}

TEST_F(Listing, ListingWithoutMemoryHasReleasedItsSetAlready) {
  counting_heap::failBlock(0);
  const platform::BegunListing begun = platform::beginListing();
  EXPECT_TRUE(begun.noMemory);
  EXPECT_EQ(devices().counters().setsDestroyed, 1);
  platform::endListing(begun.listing);
  EXPECT_EQ(devices().calls(), (Lines{"SetupDiGetClassDevsW", "HeapAlloc 40 (fault)",
                                      "SetupDiDestroyDeviceInfoList"}));
}

}  // namespace
