// Every platform call of every scenario made to fail in turn.
//
// Each scenario runs once without faults to learn its call sequence from the simulator's call log.
// Then, for every call k of that sequence, it runs again on a fresh machine with call k failing
// (and, for channel opens, with each way an open can misbehave). After each run the result must be
// the one the failing call allows, the slot table must be consistent, and every channel and
// listing obtained must have been released exactly once.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "board/exchange.h"
#include "board/slot_table.h"
#include "library_checks.h"
#include "mirdane.h"
#include "platform/sim/sim_world.h"

namespace mirdane::reliability {

using namespace checks;
namespace {

using Bytes = std::vector<std::uint8_t>;

enum class Call { open, writeOne, writeAll, read, close, detach };

// What a scenario's set-up leaves behind for its call and its judgement.
struct Stage {
  int series = 0;
  int board = 1;
  bool answers = false;       // the call succeeds when nothing fails
  std::u16string targetPath;  // the board that should answer an open
  // Interfaces whose reading or probing the open cannot do without: a fault there costs the call
  // its success. A fault on any other interface only makes the scan skip that one.
  std::set<long> targetInterfaces;
  MirdaneHandle opened = nullptr;  // the call's board, opened during set-up
  int openBoards = 0;              // boards open when the call starts
};

struct Scenario {
  const char* name;
  Call call;
  void (*setUp)(Stage&);
};

// --- Device lists --------------------------------------------------------------------------------

long add(const sim::Interface& interface) {
  return static_cast<long>(sim::addInterface(interface));
}

// HID devices of other makers: keyboards, mice, a headset, a game pad.
void addForeignDevices(int count) {
  static const char16_t* const kIds[] = {
      u"HID\\VID_046D&PID_C52B&REV_1211&MI_00", u"HID\\VID_045E&PID_07A5&REV_0739&MI_01",
      u"HID\\VID_1532&PID_0084&REV_0200",       u"HID\\VID_054C&PID_09CC&REV_0100",
      u"HID\\VID_0B05&PID_1867&COL01",          u"HID\\VID_6B4E&PID_1A21"};  // one digit off
  for (int i = 0; i < count; ++i) {
    const std::u16string id = kIds[i % 6];
    add({sim::multiString({id, u"HID_DEVICE_SYSTEM_KEYBOARD", u"HID_DEVICE"}),
         u"\\\\?\\hid#foreign&" + std::u16string(1, static_cast<char16_t>(u'a' + i)) +
             u"#{4d1e55b2-f16f-11cf-88cb-001111000030}"});
  }
}

// A second device with (series, board)'s identifier at its own path, with a board behind it.
long addTwin(int series, int board, const std::u16string& tag, int outputs,
             sim::BoardBehaviour how = {}, sim::Unreadable unreadable = sim::Unreadable::none,
             std::u16string ids = {}) {
  const std::u16string path = sim::demoBoardPath(series, board) + u"#" + tag;
  if (ids.empty()) ids = sim::boardHardwareIds(series, board);
  sim::addBoard(path, outputs, how);
  return add({ids, path, unreadable});
}

long addTarget(Stage& stage) {
  sim::addDemoBoard(stage.series, stage.board);
  stage.targetPath = sim::demoBoardPath(stage.series, stage.board);
  const long index = static_cast<long>(sim::interfaceCount()) - 1;
  stage.targetInterfaces.insert(index);
  return index;
}

MirdaneHandle openInSetUp(int series, int board) {
  const MirdaneHandle h = openMirdane(nullptr, series, board);
  EXPECT_NE(h, nullptr) << "set-up could not open " << slotName(series, board);
  return h;
}

void emptyList(Stage&) {}

void crowdedList(Stage& stage) {
  addForeignDevices(4);
  add({u"HID\\VID_6B4D&PID_1A21", u"\\\\?\\hid#odd#1", sim::Unreadable::hardwareId});
  add({u"HID\\VID_6B4D&PID_1A21", u"\\\\?\\hid#odd#2", sim::Unreadable::path});
  sim::addDemoBoard(1, 2);            // a board for another slot
  addTwin(0, 1, u"wrong-series", 9);  // right product id, nine outputs
  addForeignDevices(2);
  addTarget(stage);
  addForeignDevices(3);  // never reached: the scan stops at the board that answers
  stage.answers = true;
}

void hostileList(Stage& stage) {
  const std::u16string fragment = u"HID\\VID_6B4D&PID_1A21";
  addTwin(0, 1, u"long-id", 5, {}, sim::Unreadable::none,
          fragment + std::u16string(300, u'x'));  // does not fit 256 units
  addTwin(0, 1, u"id-unreadable", 5, {}, sim::Unreadable::hardwareId);
  const std::u16string longPath = sim::demoBoardPath(0, 1) + u"#" + std::u16string(300, u'p');
  sim::addBoard(longPath, 5);
  add({sim::boardHardwareIds(0, 1), longPath});
  addTwin(0, 1, u"path-unreadable", 5, {}, sim::Unreadable::path);
  sim::BoardBehaviour how;
  how.echoOffset = 1;
  addTwin(0, 1, u"wrong-echo", 5, how);
  how = {};
  how.reportedOutputCount = 0;
  addTwin(0, 1, u"wrong-count", 5, how);
  how = {};
  how.failWrite = true;
  addTwin(0, 1, u"write-fails", 5, how);
  how = {};
  how.failRead = true;
  addTwin(0, 1, u"read-fails", 5, how);
  how = {};
  how.neverAnswers = true;
  addTwin(0, 1, u"silent", 5, how);
  how = {};
  how.writeTimesOut = true;
  addTwin(0, 1, u"write-stalls", 5, how);
  addTarget(stage);
  stage.answers = true;
}

void boardAlreadyOpen(Stage& stage) {
  addForeignDevices(1);
  addTarget(stage);
  stage.opened = openInSetUp(0, 1);
  stage.openBoards = 1;
  stage.answers = true;
}

void boardClosedBefore(Stage& stage) {
  addForeignDevices(1);
  addTarget(stage);
  EXPECT_EQ(closeMirdane(openInSetUp(0, 1), 0, 1), 0);
  stage.answers = true;
}

// A device whose identifier carries two boards' fragments, held by series 0 board 1: opening
// series 0 board 2 must pass over it.
void deviceHeldElsewhere(Stage& stage) {
  const std::u16string both = u"HID\\VID_6B4D&PID_1A21&VID_6B4D&PID_1A32";
  const std::u16string path = u"\\\\?\\hid#two-ids#1";
  sim::addBoard(path, 5);
  add({sim::multiString({both}), path});
  openInSetUp(0, 1);
  stage.openBoards = 1;
  stage.board = 2;
  addTarget(stage);
  stage.answers = true;
}

void openBoard(Stage& stage) {
  addForeignDevices(1);
  addTarget(stage);
  stage.opened = openInSetUp(stage.series, stage.board);
  stage.openBoards = 1;
  stage.answers = true;
}

void openSeries0Board1(Stage& stage) { openBoard(stage); }

void openSeries1Board4(Stage& stage) {
  stage.series = 1;
  stage.board = 4;
  openBoard(stage);
}

const Bytes kBoardState = {0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01};

void openSeries1Board2WithState(Stage& stage) {
  stage.series = 1;
  stage.board = 2;
  openBoard(stage);
  sim::setBoardState(stage.targetPath, kBoardState);
}

void threeBoardsOpen(Stage& stage) {
  for (auto [s, b] : {std::pair{0, 1}, {0, 5}, {1, 3}}) {
    sim::addDemoBoard(s, b);
    openInSetUp(s, b);
  }
  stage.openBoards = 3;
  stage.answers = true;
}

const Scenario kScenarios[] = {
    {"open on an empty device list", Call::open, emptyList},
    {"open on a crowded device list", Call::open, crowdedList},
    {"open on a hostile device list", Call::open, hostileList},
    {"re-open of an open board", Call::open, boardAlreadyOpen},
    {"open of a board closed before", Call::open, boardClosedBefore},
    {"open past a device another slot holds", Call::open, deviceHeldElsewhere},
    {"write one output", Call::writeOne, openSeries0Board1},
    {"write all outputs", Call::writeAll, openSeries1Board4},
    {"read state", Call::read, openSeries1Board2WithState},
    {"close", Call::close, openSeries0Board1},
    {"process detach", Call::detach, threeBoardsOpen},
};

// --- Running a scenario --------------------------------------------------------------------------

// One platform call of the unfaulted run: its function and the interface being examined then.
struct Site {
  std::string line;
  std::string kind;
  long interface;  // -1 before the first interfaceAt
};

std::vector<Site> sitesOf(const std::vector<std::string>& log, std::size_t from) {
  std::vector<Site> sites;
  long interface = -1;
  for (std::size_t i = from; i < log.size(); ++i) {
    const std::string& line = log[i];
    const std::string kind = line.substr(0, line.find(' '));
    if (kind == "interfaceAt") interface = std::stol(line.substr(kind.size() + 1));
    sites.push_back({line, kind, interface});
  }
  return sites;
}

// Calls whose failure the platform cannot report, so the core never sees it.
bool cannotFail(const std::string& kind) {
  return kind == "endListing" || kind == "closeChannel" || kind == "discardPendingReports";
}

// Calls that can also report running out of memory.
bool canRunOutOfMemory(const std::string& kind) {
  return kind == "beginListing" || kind == "readHardwareId" || kind == "readDevicePath";
}

// Whether the call still succeeds with this site failing (`noMemory`: running out of memory).
bool succeedsDespite(const Site& site, bool noMemory, const Stage& stage) {
  if (!stage.answers) return false;
  if (cannotFail(site.kind)) return true;
  // An unreadable or unanswering interface is skipped; running out of memory or losing the
  // listing ends the scan.
  return site.interface >= 0 && stage.targetInterfaces.count(site.interface) == 0 &&
         site.kind != "interfaceAt" && !noMemory;
}

struct SlotSnapshot {
  platform::Channel handle;
  std::int32_t isOpen;
  std::u16string path;
};

std::vector<SlotSnapshot> snapshot() {
  std::vector<SlotSnapshot> all;
  for (int s = 0; s < kSeriesCount; ++s) {
    for (int b = 1; b <= kBoardsPerSeries; ++b) {
      const BoardSlot& slot = slotAt(s, b);
      all.push_back({slot.channel.handle, slot.isOpen, recordedPath(slot)});
    }
  }
  return all;
}

std::size_t indexOf(int series, int board) {
  return static_cast<std::size_t>(series * kBoardsPerSeries + board - 1);
}

const Bytes kWriteAllValues = {0, 7, 0, 255, 1, 0, 0, 1, 2};
const Bytes kNormalised = {0, 1, 0, 1, 1, 0, 0, 1, 1};

struct Outcome {
  MirdaneHandle handle = nullptr;  // what openMirdane returned
  int result = -1;                 // what the other calls returned
  Bytes memory;                    // the caller's array or buffer afterwards, with one byte more
};

Outcome perform(Call call, const Stage& stage) {
  Outcome out;
  const int s = stage.series;
  const int b = stage.board;
  switch (call) {
    case Call::open:
      out.handle = openMirdane(nullptr, s, b);
      break;
    case Call::writeOne:
      out.result = writeRelayOutput(stage.opened, s, b, 3, 0x80);
      break;
    case Call::writeAll:
      out.memory = kWriteAllValues;
      out.memory.push_back(0xEE);
      out.result = writeRelayOutputAll(stage.opened, s, b, out.memory.data(), 9);
      break;
    case Call::read:
      out.memory.assign(10, 0xEE);
      out.result = readRelayData(stage.opened, s, b, out.memory.data(), 9);
      break;
    case Call::close:
      out.result = closeMirdane(stage.opened, s, b);
      break;
    case Call::detach:
      detachProcess();
      out.result = sim::openChannelCount() == 0 ? 0 : -1;
      loadLibrary();  // detach resets nothing; the next load does
      break;
  }
  return out;
}

// The call's result and effects, given whether it had to succeed. `faultKind` is the function
// that failed ("" when none did), `noMemory` whether it ran out of memory.
void judge(Call call, const Stage& stage, const Outcome& out, bool mustSucceed,
           const std::string& faultKind, bool noMemory, const std::vector<SlotSnapshot>& before) {
  const int s = stage.series;
  const int b = stage.board;
  const BoardSlot& slot = slotAt(s, b);

  if (call != Call::detach) {
    const std::vector<SlotSnapshot> after = snapshot();
    for (std::size_t i = 0; i < after.size(); ++i) {
      if (i == indexOf(s, b)) continue;
      EXPECT_EQ(after[i].handle, before[i].handle) << "another slot's handle changed: " << i;
      EXPECT_EQ(after[i].path, before[i].path) << "another slot's path changed: " << i;
    }
  }

  switch (call) {
    case Call::open:
      if (mustSucceed) {
        ASSERT_NE(out.handle, nullptr);
        EXPECT_EQ(out.handle, slot.channel.handle);
        EXPECT_EQ(slot.isOpen, 1);
        EXPECT_EQ(recordedPath(slot), stage.targetPath);
        if (stage.opened != nullptr) {
          EXPECT_EQ(out.handle, stage.opened);
        }
        // The handle works.
        EXPECT_EQ(writeRelayOutput(out.handle, s, b, 1, 1), 0);
        EXPECT_EQ(sim::boardState(stage.targetPath).at(0), 1);
      } else {
        EXPECT_EQ(out.handle, nullptr);
        EXPECT_EQ(slot.channel.handle, platform::noChannel());
        EXPECT_EQ(slot.isOpen, 0);
        if (stage.opened != nullptr) {
          EXPECT_FALSE(sim::channelIsOpen(stage.opened));
        }
        // Only running out of memory mid-scan, or a board found whose channel then would not
        // open, leaves a path recorded.
        if (!noMemory && faultKind != "openChannel") {
          EXPECT_EQ(recordedPath(slot), u"");
        }
      }
      break;
    case Call::writeOne:
    case Call::writeAll:
    case Call::read: {
      EXPECT_EQ(out.result, mustSucceed ? 0 : -1);
      // A failed command leaves the channel with the caller.
      EXPECT_EQ(slot.channel.handle, stage.opened);
      EXPECT_EQ(slot.isOpen, 1);
      const Bytes state = sim::boardState(stage.targetPath);
      if (call == Call::writeOne) {
        if (mustSucceed) {
          EXPECT_EQ(state.at(2), 1);
        }
        // A write that failed never reached the board.
        if (faultKind == "writeReport") {
          EXPECT_EQ(state.at(2), 0);
        }
        EXPECT_EQ(writeRelayOutput(stage.opened, s, b, 3, 0), 0) << "retry after the fault";
        EXPECT_EQ(sim::boardState(stage.targetPath).at(2), 0);
      } else if (call == Call::writeAll) {
        EXPECT_EQ(Bytes(out.memory.begin(), out.memory.begin() + 9), kNormalised);
        EXPECT_EQ(out.memory[9], 0xEE);
        if (mustSucceed) {
          EXPECT_EQ(state, kNormalised);
        }
        if (faultKind == "writeReport") {
          EXPECT_EQ(state, Bytes(9, 0));
        }
        Bytes again = kWriteAllValues;
        EXPECT_EQ(writeRelayOutputAll(stage.opened, s, b, again.data(), 9), 0) << "retry";
        EXPECT_EQ(sim::boardState(stage.targetPath), kNormalised);
      } else {
        const Bytes got(out.memory.begin(), out.memory.begin() + 9);
        EXPECT_EQ(got, mustSucceed ? kBoardState : Bytes(9, 0));
        EXPECT_EQ(out.memory[9], 0xEE);
        Bytes again(9, 0xEE);
        EXPECT_EQ(readRelayData(stage.opened, s, b, again.data(), 9), 0) << "retry";
        EXPECT_EQ(again, kBoardState);
      }
      break;
    }
    case Call::close:
      EXPECT_EQ(out.result, 0);
      EXPECT_EQ(slot.channel.handle, platform::noChannel());
      EXPECT_EQ(slot.isOpen, 0);
      EXPECT_FALSE(sim::channelIsOpen(stage.opened));
      EXPECT_EQ(recordedPath(slot), stage.targetPath);  // the path outlives the channel
      break;
    case Call::detach:
      EXPECT_EQ(out.result, 0) << "a channel survived process detach";
      EXPECT_EQ(sim::counters().channelsClosed, sim::counters().channelsOpened);
      break;
  }
}

// One fault to inject: call `call` of the scenario fails the way `how` says, or (with openFault)
// that call, an openChannel, misbehaves in the given way.
struct Fault {
  int call;
  sim::Failure how;
  std::optional<sim::OpenFault> openFault;
  int openNumber;  // openChannel calls before it within the scenario's call
};

std::string describe(const Fault& fault) {
  static const char* const kOpenFaults[] = {"", "reported failed", "null handle", "invalid handle"};
  std::string text = "call " + std::to_string(fault.call);
  if (fault.how == sim::Failure::noMemory) text += " running out of memory";
  if (fault.openFault) text += std::string(" misbehaving: ") + kOpenFaults[int(*fault.openFault)];
  return text;
}

// Runs the scenario on a fresh machine, with `fault` injected if given. Returns the call log lines
// of the scenario's call.
std::vector<std::string> runOnce(const Scenario& scenario, const std::optional<Fault>& fault,
                                 const std::vector<Site>* sites) {
  sim::reset();
  loadLibrary();
  Stage stage;
  scenario.setUp(stage);
  EXPECT_EQ(stateProblem(), "") << "after set-up";
  EXPECT_EQ(sim::openChannelCount(), stage.openBoards);

  const std::size_t logFrom = sim::callLog().size();
  bool mustSucceed = stage.answers;
  std::string faultKind;
  bool noMemory = false;
  if (fault) {
    const Site& site = sites->at(static_cast<std::size_t>(fault->call));
    noMemory = fault->how == sim::Failure::noMemory;
    mustSucceed = succeedsDespite(site, noMemory, stage);
    faultKind = site.kind;
    if (fault->openFault) {
      sim::openFaultAt(fault->openNumber, *fault->openFault);
    } else {
      sim::failCallNumber(fault->call, fault->how);
    }
  }
  const std::vector<SlotSnapshot> before = snapshot();
  const Outcome out = perform(scenario.call, stage);
  std::vector<std::string> log = sim::callLog();
  log.erase(log.begin(), log.begin() + static_cast<long>(logFrom));

  judge(scenario.call, stage, out, mustSucceed, faultKind, noMemory, before);
  EXPECT_EQ(stateProblem(), "");
  EXPECT_EQ(unloadProblem(), "");
  for (std::uint32_t wait : sim::waitsRequested()) EXPECT_EQ(wait, kWaitBoundMilliseconds);
  return log;
}

TEST(FaultSweep, EveryPlatformCallOfEveryScenarioFailingInTurn) {
  long combinations = 0;
  for (const Scenario& scenario : kScenarios) {
    SCOPED_TRACE(scenario.name);
    const std::vector<std::string> log = runOnce(scenario, std::nullopt, nullptr);
    const std::vector<Site> sites = sitesOf(log, 0);
    ASSERT_FALSE(sites.empty()) << "the scenario makes no platform call";

    std::vector<Fault> faults;
    int opens = 0;
    for (std::size_t k = 0; k < sites.size(); ++k) {
      const int call = static_cast<int>(k);
      faults.push_back({call, sim::Failure::usual, std::nullopt, 0});
      if (canRunOutOfMemory(sites[k].kind)) {
        faults.push_back({call, sim::Failure::noMemory, std::nullopt, 0});
      }
      if (sites[k].kind != "openChannel") continue;
      for (auto how : {sim::OpenFault::reportedFailed, sim::OpenFault::nullHandle,
                       sim::OpenFault::invalidHandle}) {
        faults.push_back({call, sim::Failure::usual, how, opens});
      }
      ++opens;
    }
    for (const Fault& fault : faults) {
      SCOPED_TRACE(describe(fault) + ": " + sites[static_cast<std::size_t>(fault.call)].line);
      const std::vector<std::string> faulted = runOnce(scenario, fault, &sites);
      // The calls before the fault are the unfaulted run's: the fault hit the intended call.
      ASSERT_GT(faulted.size(), static_cast<std::size_t>(fault.call));
      const std::string& hit = faulted[static_cast<std::size_t>(fault.call)];
      EXPECT_EQ(hit.substr(0, hit.find(' ')), sites[static_cast<std::size_t>(fault.call)].kind);
    }
    combinations += static_cast<long>(faults.size());
    std::cout << "  " << scenario.name << ": " << sites.size() << " calls, " << faults.size()
              << " faults\n";
  }
  const auto scenarios = sizeof kScenarios / sizeof kScenarios[0];
  std::cout << "fault sweep: " << combinations << " combinations over " << scenarios
            << " scenarios\n";
  RecordProperty("combinations", static_cast<int>(combinations));
  RecordProperty("scenarios", static_cast<int>(scenarios));
  EXPECT_GT(combinations, 0);
}

}  // namespace
}  // namespace mirdane::reliability
