// The behaviour suite on the real mirdane.dll under Wine: the device list comes from the
// substitute setupapi.dll beside this program, and every board is a simulated one behind a named
// pipe, so opens, writes and reads go through the real CreateFileW, WriteFile and ReadFile.
#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "device_list.h"
#include "library_under_test.h"
#include "pipe_board.h"

namespace {

using device_list::DeviceList;
using device_list::Entry;
using library_under_test::Library;
using pipe_board::PipeBoard;
using Bytes = std::vector<std::uint8_t>;

// Hardware identifiers as a board of each kind presents them.
const std::wstring kSeries0Board1 = L"HID\\VID_6B4D&PID_1A21&REV_0100";
// The product id alone tells this board from the first one (1A32 against 1A21).
// HardwareIdentifierMatching relies on that when it lists this identifier and opens board 1,
// expecting null.
const std::wstring kSeries0Board2 = L"HID\\VID_6B4D&PID_1A32&REV_0100";
const std::wstring kSeries1Board1 = L"HID\\VID_6B4D&PID_1A22&REV_0100";

// Output n reads as 0x10 + n - 1, so output 3 is 0x12. No value is 0 or 1, so a state set by a
// write or a buffer that was merely cleared cannot pass for one of these.
const std::array<std::uint8_t, 9> kStates = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};

// A 65-byte request: `head` first, then filler 0xFF.
Bytes request(const Bytes& head) {
  // The copy below does not check lengths, so `head` must fit in kReportBytes. The longest one
  // used here is the 12-byte write-all of nine outputs.
  Bytes bytes(pipe_board::kReportBytes, 0xFF);
  std::copy(head.begin(), head.end(), bytes.begin());
  return bytes;
}

// A probe and a state read share the command byte 0x31 and differ in the third byte: the probe
// leaves the 0xFF filler there, a read puts 0x05 or 0x09. Comparing whole requests therefore tells
// a re-probe from a read.
const Bytes kProbe = request({0x00, 0x31});

// The requests a board received on one connection, in order.
std::vector<Bytes> requestsOn(const PipeBoard& board, int connection) {
  // Connections are numbered from 0 for each board. A number that sent nothing, or was never
  // opened, gives an empty vector rather than a failure.
  std::vector<Bytes> found;
  for (const auto& sent : board.requests()) {
    if (sent.connection == connection) found.push_back(sent.bytes);
  }
  return found;
}

DeviceList& devices() {
  // Built on first use and shared by every test in the program, so the list and its counters
  // outlive a single test and SetUp has to reset both.
  static DeviceList list;
  return list;
}

class RealDll : public testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT here leaves SetUp and GoogleTest skips the test body, so nothing runs
    // against a device list the test does not control. TearDown still runs.
    ASSERT_TRUE(devices().ready()) << "setupapi.dll beside the test is not the substitute";
    devices().set({});
    devices().resetCounters();
    ASSERT_TRUE(dll.load(library_under_test::programDirectory() + L"..\\mirdane.dll"));
  }

  void TearDown() override {
    // Unloading comes before the counters are read, so a device set released only at unload is
    // still counted. UnloadingClosesEachOpenChannelOnce has already unloaded by this point, so a
    // second unload must also return true.
    EXPECT_TRUE(dll.unload());
    const substitute::Counters counters = devices().counters();
    // Checked after every test, whichever way its opens ended: a scan that returns early on a
    // match or a failure must still destroy its set.
    EXPECT_EQ(counters.setsCreated, counters.setsDestroyed);
    EXPECT_EQ(counters.unknownSets, 0);
    EXPECT_EQ(counters.wrongRecordSizes, 0);
    EXPECT_EQ(counters.wrongListQueries, 0);
    EXPECT_EQ(counters.otherMisuse, 0);
    devices().set({});
  }

  // The board registers connections on its own thread: waits for `count` of them, then a moment
  // longer in case there are more.
  static bool connectionsAre(const PipeBoard& board, int count) {
    // The result is ignored because the last line decides. With a count of 0 this wait is
    // satisfied at once, and the 200 ms wait below is the real check that nobody connects.
    board.waitFor([&] { return board.connectionCount() >= count; });
    board.waitFor([&] { return board.connectionCount() > count; }, 200);
    return board.connectionCount() == count;
  }

  // Waits until the board has seen exactly these connections closed.
  static bool closedAre(const PipeBoard& board, const std::vector<int>& closed) {
    // Vector equality, so an extra entry or a different order fails as well as a missing one. The
    // wait is needed because the board notices a close on its own thread, after the DLL call has
    // returned.
    return board.waitFor([&] { return board.closedConnections() == closed; });
  }

  Library dll;
};

TEST_F(RealDll, EnumeratesThroughTheSubstituteAndFindsNothingInAnEmptyList) {
  EXPECT_EQ(dll.open(nullptr, 0, 1), nullptr);
  const substitute::Counters counters = devices().counters();
  EXPECT_EQ(counters.setsCreated, 1) << "the DLL's own setupapi import is the substitute";
  // The set is destroyed even though no device was found in it.
  EXPECT_EQ(counters.setsDestroyed, 1);
}

TEST_F(RealDll, ScanMakesItsSetUpCallsInTheirOrder) {
  PipeBoard board(5);
  // A device that does not match is listed ahead of the board, so the expected calls also show
  // what a rejected entry costs.
  const std::wstring mouse = L"HID\\VID_046D&PID_C52B&REV_1211";
  const std::wstring second = L"HID\\VID_6B4D&PID_1A21";
  devices().set({{{mouse}, L"\\\\?\\hid#mouse"}, {{kSeries0Board1, second}, board.path()}});
  const MirdaneHandle handle = dll.open(nullptr, 0, 1);
  ASSERT_NE(handle, nullptr);

  // Sizes in bytes: multi-strings with their terminators, the detail record's 4-byte cbSize and
  // its path with the NUL.
  const std::string mouseIds = std::to_string((mouse.size() + 2) * 2);
  // The mouse identifier has 30 characters, giving (30 + 2) * 2 = 64 bytes. The board's two have
  // 30 and 21, giving (30 + 1 + 21 + 2) * 2 = 108 bytes, as wchar_t is two bytes on Windows.
  const std::string boardIds = std::to_string((kSeries0Board1.size() + 1 + second.size() + 2) * 2);
  const std::string detail = std::to_string(4 + (board.path().size() + 1) * 2);
  // The mouse is dropped after its identifiers alone, so index 0 has no detail query. The set is
  // destroyed right after the board's path is fetched, and index 2 is never asked for because the
  // scan ends at the board it takes.
  EXPECT_EQ(devices().calls(), (std::vector<std::string>{
                                   "SetupDiGetClassDevsW",
                                   "SetupDiEnumDeviceInterfaces 0",
                                   "SetupDiEnumDeviceInfo 0",
                                   "SetupDiGetDeviceRegistryPropertyW 0 size",
                                   "SetupDiGetDeviceRegistryPropertyW 0 fetch " + mouseIds,
                                   "SetupDiEnumDeviceInterfaces 1",
                                   "SetupDiEnumDeviceInfo 1",
                                   "SetupDiGetDeviceRegistryPropertyW 1 size",
                                   "SetupDiGetDeviceRegistryPropertyW 1 fetch " + boardIds,
                                   "SetupDiGetDeviceInterfaceDetailW 1 size",
                                   "SetupDiGetDeviceInterfaceDetailW 1 fetch " + detail,
                                   "SetupDiDestroyDeviceInfoList",
                               }));
  EXPECT_EQ(dll.close(handle, 0, 1), 0);
}

TEST_F(RealDll, OutOfRangeAddressesNeverEnumerate) {
  PipeBoard board(5);
  devices().set({{{kSeries0Board1}, board.path()}});
  // Each pair is wrong in one part only: series 2 and -1 with a good board number, then boards 0
  // and 6 with a good series. The list does name a working board, so a null result cannot come
  // from an empty list.
  const std::pair<int32_t, int32_t> addresses[] = {{2, 1}, {-1, 1}, {0, 0}, {0, 6}, {1, 6}};
  for (const auto& [series, number] : addresses) {
    SCOPED_TRACE(testing::Message() << "series " << series << " board " << number);
    EXPECT_EQ(dll.open(nullptr, series, number), nullptr);
  }
  // No set was created, so the address is refused before any device is looked at.
  EXPECT_EQ(devices().counters().setsCreated, 0);
  EXPECT_TRUE(connectionsAre(board, 0));
}

TEST_F(RealDll, TypicalUseEndToEnd) {
  PipeBoard board(5);
  devices().set({{{kSeries0Board1}, board.path()}});

  const MirdaneHandle handle = dll.open(nullptr, 0, 1);
  ASSERT_NE(handle, nullptr);
  // Connection 0 carried the probe and was closed; connection 1 is the caller's.
  EXPECT_TRUE(closedAre(board, {0}));
  EXPECT_TRUE(connectionsAre(board, 2));
  // The probe must be the only request on connection 0, and the caller's connection must still be
  // unused when open returns.
  EXPECT_EQ(requestsOn(board, 0), std::vector<Bytes>{kProbe});
  EXPECT_TRUE(requestsOn(board, 1).empty());

  EXPECT_EQ(dll.writeOne(handle, 0, 1, 3, 1), 0);
  // Outputs count from 1 in the call and from 0 in the request, so output 3 is sent as 0x02. No
  // wait is needed here: writeOne returns 0 only once the board has replied, by which time it
  // holds the request.
  EXPECT_EQ(requestsOn(board, 1), std::vector<Bytes>{request({0x00, 0x33, 0x02, 0x01})});

  EXPECT_EQ(dll.close(handle, 0, 1), 0);
  EXPECT_TRUE(closedAre(board, {0, 1}));
  EXPECT_EQ(devices().counters().setsCreated, 1);
}

TEST_F(RealDll, CommandsSendTheExactRequestBytes) {
  struct Case {
    const char* name;
    int32_t series;
    // Must be 5 for series 0 and 9 for series 1, or the probe made by open rejects the board and
    // the case never reaches its command.
    std::uint8_t outputCount;
    Bytes memory;  // the caller's values or buffer
    // Wrapping the call lets commands with different parameters share one loop. Commands that take
    // no buffer ignore the last argument.
    std::function<int32_t(Library&, MirdaneHandle, Bytes&)> call;
    Bytes expectedHead;
    // Write-all changes the caller's buffer: {0, 7, 0, 255, 1} comes back as {0, 1, 0, 1, 1}. For
    // reads the buffer starts as 0xAA, which is no state in kStates, so a byte left unwritten
    // would show.
    Bytes memoryAfter;
  };
  const Case cases[] = {
      {"write one: output 5 on",
       0,
       5,
       {},
       [](Library& l, MirdaneHandle h, Bytes&) { return l.writeOne(h, 0, 1, 5, 1); },
       {0x00, 0x33, 0x04, 0x01},
       {}},
      {"write one: state 0x80 is sent as 1",
       0,
       5,
       {},
       [](Library& l, MirdaneHandle h, Bytes&) { return l.writeOne(h, 0, 1, 3, 0x80); },
       {0x00, 0x33, 0x02, 0x01},
       {}},
      {"write one: output 9 of series 1 off",
       1,
       9,
       {},
       [](Library& l, MirdaneHandle h, Bytes&) { return l.writeOne(h, 1, 1, 9, 0); },
       {0x00, 0x33, 0x08, 0x00},
       {}},
      {"write all: series 1",
       1,
       9,
       {1, 0, 0, 0, 0, 0, 0, 0, 1},
       [](Library& l, MirdaneHandle h, Bytes& m) { return l.writeAll(h, 1, 1, m.data(), 9); },
       {0x00, 0x32, 0x09, 1, 0, 0, 0, 0, 0, 0, 0, 1},
       {1, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"write all: series 0 values normalised in place",
       0,
       5,
       {0, 7, 0, 255, 1},
       [](Library& l, MirdaneHandle h, Bytes& m) { return l.writeAll(h, 0, 1, m.data(), 5); },
       {0x00, 0x32, 0x05, 0, 1, 0, 1, 1},
       {0, 1, 0, 1, 1}},
      {"read state: series 0",
       0,
       5,
       Bytes(5, 0xAA),
       [](Library& l, MirdaneHandle h, Bytes& m) { return l.read(h, 0, 1, m.data(), 5); },
       {0x00, 0x31, 0x05},
       {0x10, 0x11, 0x12, 0x13, 0x14}},
      {"read state: three bytes of series 1 still asks for 9",
       1,
       9,
       Bytes(3, 0xAA),
       [](Library& l, MirdaneHandle h, Bytes& m) { return l.read(h, 1, 1, m.data(), 3); },
       {0x00, 0x31, 0x09},
       {0x10, 0x11, 0x12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipeBoard board(c.outputCount);
    board.setStates(kStates);
    devices().set({{{c.series == 0 ? kSeries0Board1 : kSeries1Board1}, board.path()}});
    const MirdaneHandle handle = dll.open(nullptr, c.series, 1);
    ASSERT_NE(handle, nullptr);

    // The cases are const and the call may write to its buffer, so each run works on a copy.
    Bytes memory = c.memory;
    EXPECT_EQ(c.call(dll, handle, memory), 0);
    // Looking at connection 1 alone leaves out the probe, which went over connection 0. The whole
    // 65 bytes are compared, so the filler after the head counts too.
    EXPECT_EQ(requestsOn(board, 1), std::vector<Bytes>{request(c.expectedHead)});
    EXPECT_EQ(memory, c.memoryAfter);
    // The next case may use the same series and board number with a new PipeBoard, so the channel
    // must be given up first.
    EXPECT_EQ(dll.close(handle, c.series, 1), 0);
  }
}

TEST_F(RealDll, HandleRuleHoldsForRealHandles) {
  PipeBoard first(5);
  PipeBoard second(5);
  devices().set({{{kSeries0Board1}, first.path()}, {{kSeries0Board2}, second.path()}});
  const MirdaneHandle handle1 = dll.open(nullptr, 0, 1);
  const MirdaneHandle handle2 = dll.open(nullptr, 0, 2);
  ASSERT_NE(handle1, nullptr);
  ASSERT_NE(handle2, nullptr);
  // The swapped handles below test nothing unless the two values differ.
  ASSERT_NE(handle1, handle2);

  struct Refused {
    MirdaneHandle handle;
    int32_t board;
  };
  // Covers a null handle for each board and each board's open handle used for the other one. A
  // handle being open is not enough: it must belong to the board named in the call.
  const Refused refused[] = {{nullptr, 1}, {handle2, 1}, {handle1, 2}, {nullptr, 2}};
  for (const Refused& r : refused) {
    SCOPED_TRACE(testing::Message() << "board " << r.board << " handle " << r.handle);
    // Filled with 9 so that the clearing is visible. A refused read returns -1 and still zeroes
    // the buffer, so a caller never finds its old bytes there.
    std::uint8_t buffer[5] = {9, 9, 9, 9, 9};
    EXPECT_EQ(dll.writeOne(r.handle, 0, r.board, 1, 1), -1);
    EXPECT_EQ(dll.read(r.handle, 0, r.board, buffer, 5), -1);
    EXPECT_EQ(Bytes(buffer, buffer + 5), Bytes(5, 0)) << "cleared before the handle check";
    EXPECT_EQ(dll.close(r.handle, 0, r.board), -1);
  }
  // Nothing refused reached a board: each saw only its probe.
  EXPECT_EQ(first.requests().size(), 1u);
  EXPECT_EQ(second.requests().size(), 1u);

  // From here handle1 is a closed value. Closing it again and writing through it must both be
  // refused, and the request count must stay at the single probe.
  EXPECT_EQ(dll.close(handle1, 0, 1), 0);
  EXPECT_TRUE(closedAre(first, {0, 1}));
  EXPECT_EQ(dll.close(handle1, 0, 1), -1);
  EXPECT_EQ(dll.writeOne(handle1, 0, 1, 1, 1), -1);
  EXPECT_EQ(first.requests().size(), 1u);
  // The other board is unaffected.
  EXPECT_EQ(dll.writeOne(handle2, 0, 2, 1, 1), 0);
}

TEST_F(RealDll, OpeningTwiceReturnsTheSameHandleAndProbesThroughIt) {
  PipeBoard board(5);
  devices().set({{{kSeries0Board1}, board.path()}});
  const MirdaneHandle handle = dll.open(nullptr, 0, 1);
  ASSERT_NE(handle, nullptr);
  // The second open must not connect again. It sends the probe over connection 1, which the caller
  // already holds, and returns that handle if the answer is right.
  EXPECT_EQ(dll.open(nullptr, 0, 1), handle);
  EXPECT_TRUE(connectionsAre(board, 2)) << "no second channel";
  EXPECT_EQ(requestsOn(board, 1), std::vector<Bytes>{kProbe}) << "re-probed on the caller's";
  EXPECT_TRUE(closedAre(board, {0}));
  EXPECT_EQ(dll.writeOne(handle, 0, 1, 2, 0), 0);
}

TEST_F(RealDll, BoardRemovedFromTheListLosesItsChannelOnTheNextOpen) {
  PipeBoard board(5);
  devices().set({{{kSeries0Board1}, board.path()}});
  const MirdaneHandle handle = dll.open(nullptr, 0, 1);
  ASSERT_NE(handle, nullptr);

  // The board itself still answers; only the list has changed. Being absent from the list is
  // enough for the next open to close connection 1 and stop accepting its handle.
  devices().set({});
  EXPECT_EQ(dll.open(nullptr, 0, 1), nullptr);
  EXPECT_TRUE(closedAre(board, {0, 1}));
  EXPECT_EQ(dll.writeOne(handle, 0, 1, 1, 1), -1);
  EXPECT_EQ(dll.close(handle, 0, 1), -1);
}

TEST_F(RealDll, BoardWhosePipeWentAwayFailsAndIsDroppedOnTheNextOpen) {
  PipeBoard board(5);
  devices().set({{{kSeries0Board1}, board.path()}});
  const MirdaneHandle handle = dll.open(nullptr, 0, 1);
  ASSERT_NE(handle, nullptr);

  // The device list still names this path, so the later open fails because the pipe is gone and
  // not because the board is missing from the list.
  board.unplug();
  const ULONGLONG start = GetTickCount64();
  EXPECT_EQ(dll.writeOne(handle, 0, 1, 1, 1), -1);
  EXPECT_LT(GetTickCount64() - start, 2500u) << "a broken channel fails without waiting";
  EXPECT_EQ(dll.open(nullptr, 0, 1), nullptr);
  // The slot gave its channel up: the old handle is no longer accepted.
  EXPECT_EQ(dll.writeOne(handle, 0, 1, 1, 1), -1);
  EXPECT_EQ(dll.close(handle, 0, 1), -1);
}

TEST_F(RealDll, BoardOfTheWrongSeriesCannotBeOpened) {
  struct Case {
    int32_t series;
    // A reference is enough because both identifiers are namespace constants that outlive the
    // cases.
    const std::wstring& id;
    std::uint8_t reportedOutputs;
  };
  // Each identifier matches the series asked for, but the board reports the other series' output
  // count. The mismatch can only be found by probing, so exactly one probe is expected.
  const Case cases[] = {{0, kSeries0Board1, 9}, {1, kSeries1Board1, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "series " << c.series);
    PipeBoard board(c.reportedOutputs);
    devices().set({{{c.id}, board.path()}});
    EXPECT_EQ(dll.open(nullptr, c.series, 1), nullptr);
    EXPECT_EQ(requestsOn(board, 0), std::vector<Bytes>{kProbe});
    EXPECT_TRUE(closedAre(board, {0})) << "the probe channel is closed";
    EXPECT_TRUE(connectionsAre(board, 1)) << "no caller's channel";
  }
}

TEST_F(RealDll, TwoBoardsAtOneProductIdTheFirstThatAnswersRightIsTaken) {
  struct Case {
    const char* name;
    std::uint8_t firstReports;
    bool secondTaken;
  };
  const Case cases[] = {{"first answers as a nine-output board", 9, true},
                        {"first answers right", 5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipeBoard first(c.firstReports);
    PipeBoard second(5);
    devices().set({{{kSeries0Board1}, first.path()}, {{kSeries0Board1}, second.path()}});
    const MirdaneHandle handle = dll.open(nullptr, 0, 1);
    ASSERT_NE(handle, nullptr);
    // Naming the boards by outcome lets both cases share the checks below.
    PipeBoard& taken = c.secondTaken ? second : first;
    PipeBoard& other = c.secondTaken ? first : second;

    EXPECT_EQ(dll.writeOne(handle, 0, 1, 4, 1), 0);
    EXPECT_EQ(requestsOn(taken, 1), std::vector<Bytes>{request({0x00, 0x33, 0x03, 0x01})});
    // The list is walked in order and stops at the first right answer. A nine-output board ahead
    // has been probed and passed over, so it holds 1 request; a board behind the one taken is
    // never contacted and holds 0.
    EXPECT_EQ(other.requests().size(), c.secondTaken ? 1u : 0u) << "probed at most";
    EXPECT_EQ(dll.close(handle, 0, 1), 0);
  }
}

TEST_F(RealDll, HardwareIdentifierMatching) {
  struct Case {
    const char* name;
    std::vector<std::wstring> ids;
    bool opens;
  };
  // Matching ignores case and looks at the first string of an entry only: in the last case the
  // right identifier comes second and the board is not opened.
  const Case cases[] = {
      {"upper case after a bus prefix, before a revision", {kSeries0Board1}, true},
      {"lower case", {L"hid\\vid_6b4d&pid_1a21&rev_0100"}, true},
      {"another product id", {kSeries0Board2}, false},
      {"fragment only in the second string", {L"HID\\VID_0000&PID_0000", kSeries0Board1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipeBoard board(5);
    devices().set({{c.ids, board.path()}});
    const MirdaneHandle handle = dll.open(nullptr, 0, 1);
    EXPECT_EQ(handle != nullptr, c.opens);
    if (!c.opens) {
      // Zero connections shows that the identifier ruled the board out. A null handle alone could
      // also come from a failed probe.
      EXPECT_TRUE(connectionsAre(board, 0)) << "never probed";
    }
    // Tests the handle rather than `c.opens`, so a board opened against expectation is still
    // closed before the next case.
    if (handle != nullptr) {
      EXPECT_EQ(dll.close(handle, 0, 1), 0);
    }
  }
}

TEST_F(RealDll, UnloadingClosesEachOpenChannelOnce) {
  PipeBoard five(5);
  PipeBoard nine(9);
  devices().set({{{kSeries0Board1}, five.path()}, {{kSeries1Board1}, nine.path()}});
  const MirdaneHandle handle5 = dll.open(nullptr, 0, 1);
  const MirdaneHandle handle9 = dll.open(nullptr, 1, 1);
  ASSERT_NE(handle5, nullptr);
  ASSERT_NE(handle9, nullptr);
  // Waiting for the probe connections to close first means that the closes seen after the unload
  // are those of the two callers' channels.
  EXPECT_TRUE(closedAre(five, {0}));
  EXPECT_TRUE(closedAre(nine, {0}));

  ASSERT_TRUE(dll.unload());
  EXPECT_TRUE(closedAre(five, {0, 1}));
  EXPECT_TRUE(closedAre(nine, {0, 1}));
  EXPECT_EQ(five.requests().size(), 1u) << "no board is told anything at unload";
  EXPECT_EQ(nine.requests().size(), 1u);
}

TEST_F(RealDll, BoardThatNeverAnswersFailsWithinTwoWaitBounds) {
  PipeBoard board(5);
  devices().set({{{kSeries0Board1}, board.path()}});
  const MirdaneHandle handle = dll.open(nullptr, 0, 1);
  ASSERT_NE(handle, nullptr);

  // Silenced only after the open, which needs an answer to its probe.
  board.setSilent(true);
  const ULONGLONG start = GetTickCount64();
  EXPECT_EQ(dll.writeOne(handle, 0, 1, 1, 1), -1);
  // Two waits of 1 s, with a second to spare for a slow machine.
  EXPECT_LT(GetTickCount64() - start, 3000u);
  EXPECT_EQ(dll.close(handle, 0, 1), 0) << "the handle stays valid after a failed command";
}

TEST_F(RealDll, LateReplyIsNotTakenForTheNextCommandsReply) {
  PipeBoard board(5);
  board.setStates(kStates);
  devices().set({{{kSeries0Board1}, board.path()}});
  const MirdaneHandle handle = dll.open(nullptr, 0, 1);
  ASSERT_NE(handle, nullptr);

  board.delayNextReply(1500);
  EXPECT_EQ(dll.writeOne(handle, 0, 1, 2, 1), -1) << "the reply came after the wait bound";
  // The late write-one reply is now queued on the caller's channel.
  ASSERT_TRUE(board.waitFor([&] { return board.repliesSent() == 2; }, 2500));

  std::uint8_t buffer[5] = {};
  EXPECT_EQ(dll.read(handle, 0, 1, buffer, 5), 0);
  // Output 2 reads 0x01 because the board carried out the write although the caller got -1. A
  // timed-out command may therefore have taken effect.
  EXPECT_EQ(Bytes(buffer, buffer + 5), Bytes({0x10, 0x01, 0x12, 0x13, 0x14}));
  // Only the write and the read were sent: nothing is repeated after the timeout, and the old
  // reply is dropped without a further request.
  EXPECT_EQ(requestsOn(board, 1),
            (std::vector<Bytes>{request({0x00, 0x33, 0x01, 0x01}), request({0x00, 0x31, 0x05})}));
}

// The reply comes 1.4 s after its request, with a 1 s bound, and the next call follows at once,
// so the late reply arrives while that call is already under way.
TEST_F(RealDll, ReplyLateByLessThanTwoBoundsIsNotTakenForTheNextCallsReply) {
  // The first five values differ from kStates, so an old reply shows at once. The last four are
  // never read, as the board has five outputs.
  const std::array<std::uint8_t, 9> kLater = {0x20, 0x21, 0x22, 0x23, 0x24, 0, 0, 0, 0};
  struct Case {
    const char* name;
    std::function<int32_t(Library&, MirdaneHandle)> late;  // the call whose reply is late
    std::function<void(Library&, MirdaneHandle, PipeBoard&)> next;
  };
  const Case cases[] = {
      {"write one, then read state",
       [](Library& l, MirdaneHandle h) { return l.writeOne(h, 0, 1, 2, 1); },
       [](Library& l, MirdaneHandle h, PipeBoard&) {
         std::uint8_t buffer[5] = {};
         EXPECT_EQ(l.read(h, 0, 1, buffer, 5), 0);
         EXPECT_EQ(Bytes(buffer, buffer + 5), Bytes({0x10, 0x01, 0x12, 0x13, 0x14}));
       }},
      {"write one, then the same write refused",
       [](Library& l, MirdaneHandle h) { return l.writeOne(h, 0, 1, 2, 1); },
       [](Library& l, MirdaneHandle h, PipeBoard& board) {
         // Both requests are identical, so their replies differ only in status. Taking the late
         // acceptance for this reply would return 0 instead of -1.
         board.setWriteStatus(0x01);
         EXPECT_EQ(l.writeOne(h, 0, 1, 2, 1), -1) << "the late acceptance taken for this reply";
       }},
      {"read state, then read state again",
       [](Library& l, MirdaneHandle h) {
         std::uint8_t buffer[5] = {};
         return l.read(h, 0, 1, buffer, 5);
       },
       [&kLater](Library& l, MirdaneHandle h, PipeBoard& board) {
         // Changed after the late read was sent, so a result starting with 0x10 would be the
         // earlier reply and one starting with 0x20 is the right one.
         board.setStates(kLater);
         std::uint8_t buffer[5] = {};
         EXPECT_EQ(l.read(h, 0, 1, buffer, 5), 0);
         EXPECT_EQ(Bytes(buffer, buffer + 5), Bytes(kLater.begin(), kLater.begin() + 5))
             << "old state bytes";
       }},
      {"write one, then open again",
       [](Library& l, MirdaneHandle h) { return l.writeOne(h, 0, 1, 2, 1); },
       [](Library& l, MirdaneHandle h, PipeBoard&) { EXPECT_EQ(l.open(nullptr, 0, 1), h); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipeBoard board(5);
    board.setStates(kStates);
    devices().set({{{kSeries0Board1}, board.path()}});
    const MirdaneHandle handle = dll.open(nullptr, 0, 1);
    ASSERT_NE(handle, nullptr);

    // The late call gives up after about 1000 ms, so its reply is due some 400 ms into the next
    // call.
    board.delayNextReply(1400);
    EXPECT_EQ(c.late(dll, handle), -1) << "the reply came after the wait bound";
    const ULONGLONG start = GetTickCount64();
    c.next(dll, handle, board);
    EXPECT_LT(GetTickCount64() - start, 3 * 1000u + 500u) << "three bounds at most";
    // Exactly three replies also means that the next call sent one request only and did not retry
    // when the late reply turned up.
    EXPECT_TRUE(board.waitFor([&] { return board.repliesSent() == 3; }))
        << "probe, the late reply, the next call's";
    EXPECT_EQ(dll.close(handle, 0, 1), 0);
  }
}

// Moved to another USB port while open: the list now names a new path, the old channel is dead.
TEST_F(RealDll, BoardMovedToAnotherPortWhileOpenIsReopenedThereByTheFirstOpen) {
  PipeBoard before(5);
  devices().set({{{kSeries0Board1}, before.path()}});
  const MirdaneHandle old = dll.open(nullptr, 0, 1);
  ASSERT_NE(old, nullptr);

  before.unplug();
  PipeBoard after(5);
  devices().set({{{kSeries0Board1}, after.path()}});
  // One open has to do both steps: give up the dead channel, then find and probe the board at its
  // new path. The caller is not expected to see a null result in between.
  const MirdaneHandle moved = dll.open(nullptr, 0, 1);
  ASSERT_NE(moved, nullptr);
  // Windows may hand the new channel the old one's handle value, so what tells them apart is
  // where the commands land: connection 0 carried the probe, 1 is the caller's new channel.
  EXPECT_EQ(dll.writeOne(moved, 0, 1, 3, 1), 0);
  EXPECT_TRUE(connectionsAre(after, 2));
  EXPECT_EQ(requestsOn(after, 1), std::vector<Bytes>{request({0x00, 0x33, 0x02, 0x01})});
  // The new channel now belongs to this series and board number, so another open finds it and
  // returns the same handle.
  EXPECT_EQ(dll.open(nullptr, 0, 1), moved);
  EXPECT_EQ(dll.close(moved, 0, 1), 0);
}

// Two boards at one identifier: the one ahead refuses, then the open one's path comes up and is
// probed through the caller's channel, which answers and stays the caller's.
TEST_F(RealDll, ReopenKeepsTheCallersChannelWhenItStillAnswers) {
  // Reports nine outputs, so an open for series 0 passes it over each time and goes on to the
  // second entry.
  PipeBoard refuses(9);
  PipeBoard board(5);
  devices().set({{{kSeries0Board1}, refuses.path()}, {{kSeries0Board1}, board.path()}});
  const MirdaneHandle handle = dll.open(nullptr, 0, 1);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(dll.open(nullptr, 0, 1), handle);
  EXPECT_TRUE(connectionsAre(board, 2)) << "probe, caller's channel";
  EXPECT_EQ(requestsOn(board, 1), std::vector<Bytes>{kProbe}) << "probed on the caller's";
  EXPECT_TRUE(closedAre(board, {0}));
  EXPECT_EQ(dll.writeOne(handle, 0, 1, 1, 1), 0);
  // The re-probe and this write, both over the same connection.
  EXPECT_EQ(requestsOn(board, 1).size(), 2u);
  EXPECT_EQ(dll.close(handle, 0, 1), 0);
}

// Twin boards: B, with A's identifier, comes to be listed ahead of the open A. A re-open while A
// answers keeps A's channel (probed once, after B); once A falls silent, the next open hands out
// a channel to B.
TEST_F(RealDll, TwinListedAheadIsOpenedOnceTheOpenBoardFallsSilent) {
  PipeBoard a(5);
  PipeBoard b(5);
  devices().set({{{kSeries0Board1}, a.path()}});
  const MirdaneHandle handle = dll.open(nullptr, 0, 1);
  ASSERT_NE(handle, nullptr);
  // B would also answer correctly and now comes first, but while A's channel still answers, the
  // open must keep it: the caller's handle stays valid.
  devices().set({{{kSeries0Board1}, b.path()}, {{kSeries0Board1}, a.path()}});
  EXPECT_EQ(dll.open(nullptr, 0, 1), handle);
  EXPECT_EQ(requestsOn(a, 1), std::vector<Bytes>{kProbe}) << "probed on the caller's";
  EXPECT_EQ(requestsOn(b, 0), std::vector<Bytes>{kProbe});

  a.setSilent(true);
  // A's failed probe on the caller's channel costs it that channel, and B, already found to
  // answer, gets a new one in the same call.
  const MirdaneHandle twin = dll.open(nullptr, 0, 1);
  ASSERT_NE(twin, nullptr);
  EXPECT_TRUE(closedAre(a, {0, 1})) << "the silent board's channel is closed";
  EXPECT_EQ(dll.writeOne(twin, 0, 1, 3, 1), 0);
  EXPECT_TRUE(connectionsAre(b, 3)) << "two probes, then the caller's channel";
  // B's connections 0 and 1 carried the probes of the two opens, so the caller's is number 2 here
  // and not 1 as in the simpler tests.
  EXPECT_EQ(requestsOn(b, 2), std::vector<Bytes>{request({0x00, 0x33, 0x02, 0x01})});
  EXPECT_EQ(dll.close(twin, 0, 1), 0);
}

TEST_F(RealDll, RefusedCommandKeepsTheHandleUsable) {
  PipeBoard board(5);
  devices().set({{{kSeries0Board1}, board.path()}});
  const MirdaneHandle handle = dll.open(nullptr, 0, 1);
  ASSERT_NE(handle, nullptr);

  board.setWriteStatus(0x01);
  // Already 0 or 1, so normalising changes nothing and the -1 comes from the board's status.
  std::uint8_t values[5] = {1, 1, 1, 1, 1};
  EXPECT_EQ(dll.writeOne(handle, 0, 1, 1, 1), -1);
  EXPECT_EQ(dll.writeAll(handle, 0, 1, values, 5), -1);
  board.setWriteStatus(0x00);
  EXPECT_EQ(dll.writeOne(handle, 0, 1, 1, 1), 0);
  // Still the probe's connection and the caller's: a refusal is an answer, so the channel is
  // neither closed nor opened anew.
  EXPECT_TRUE(connectionsAre(board, 2));
}

}  // namespace

namespace {

// Hot-plug: a board that stops answering, or whose pipe goes away, loses its channel on the next
// open; once it answers again, at its old path or at a new one, it is found and works.
TEST_F(RealDll, BoardThatComesBackIsFoundAgain) {
  PipeBoard board(5);
  devices().set({{{kSeries0Board1}, board.path()}});
  const MirdaneHandle first = dll.open(nullptr, 0, 1);
  ASSERT_NE(first, nullptr);

  board.setSilent(true);
  EXPECT_EQ(dll.writeOne(first, 0, 1, 1, 1), -1);
  // The path is still listed, but a probe without an answer counts as a lost board: the open
  // returns null and releases the channel instead of handing back the old handle.
  EXPECT_EQ(dll.open(nullptr, 0, 1), nullptr) << "the probe on the caller's channel timed out";
  EXPECT_TRUE(closedAre(board, {0, 1})) << "the old channel was released";

  board.setSilent(false);  // back at the same path
  const MirdaneHandle second = dll.open(nullptr, 0, 1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(dll.writeOne(second, 0, 1, 2, 1), 0);

  board.unplug();
  EXPECT_EQ(dll.writeOne(second, 0, 1, 2, 0), -1);
  // The list still names the dead path, so this open drops the second channel and finds nothing to
  // replace it.
  EXPECT_EQ(dll.open(nullptr, 0, 1), nullptr);

  PipeBoard replugged(5);  // back at a new path
  devices().set({{{kSeries0Board1}, replugged.path()}});
  const MirdaneHandle third = dll.open(nullptr, 0, 1);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(dll.writeOne(third, 0, 1, 3, 1), 0);
  // This is a new PipeBoard, so its numbering starts again at 0 with the probe, and the caller's
  // channel is connection 1.
  EXPECT_EQ(requestsOn(replugged, 1), std::vector<Bytes>{request({0x00, 0x33, 0x02, 0x01})});
  EXPECT_EQ(dll.close(third, 0, 1), 0);
}

}  // namespace
