// The simulated machine's state and the interface tests use to set it up and look at it.
#include <algorithm>
#include <cstdio>
#include <new>

#include "platform/sim/sim_state.h"
#include "text/utf_conversion.h"

namespace mirdane::sim {

namespace detail {

// The one World that the functions below share. The public functions that touch it each take
// w.mutex themselves and hand out copies, so a result stays valid once the lock is gone. The
// helpers in detail take no lock and rely on their caller's. The mutex is not recursive, so no
// code holding it may call a public function that locks.
World& world() {
  // Never destroyed, so usable from any static destructor. It lives in static storage, not on the
  // heap: once reset() has emptied it, an unloaded simulated library leaves nothing behind.
  alignas(World) static unsigned char storage[sizeof(World)];
  static World* const instance = new (storage) World;
  return *instance;
}

std::string hex(std::uintptr_t value) {
  // Room for "0x", two digits per byte and the closing NUL: 2 + 16 + 1 = 19 characters for an
  // 8-byte value.
  char text[2 + 2 * sizeof value + 1];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// The counter goes up even with recording off, so counters().errors can exceed errors().size().
void recordError(World& w, const std::string& what) {
  if (w.recording) w.errors.push_back(what);
  ++w.counters.errors;
}

const char* nameOf(CallKind kind) {
  // The enumerator's value is the index, so the order must follow CallKind. failCall matches its
  // `kind` argument against these same texts.
  static const char* const kNames[kCallKinds] = {
      "beginListing", "endListing",   "interfaceAt", "readHardwareId", "readDevicePath",
      "openChannel",  "closeChannel", "writeReport", "readReport",     "discardPendingReports"};
  return kNames[static_cast<std::size_t>(kind)];
}

Injected beginCall(World& w, CallKind kind, std::uintptr_t number, const std::u16string* path) {
  // The number is taken before the increment, so calls count from 0 and callsMade is the number
  // the next call will get. callsOfKind works the same way for its kind.
  const int callNumber = w.callsMade++;
  const std::size_t k = static_cast<std::size_t>(kind);
  const int kindNumber = w.callsOfKind[k]++;
  Injected injected = Injected::none;
  // One call can be due in both maps. Both entries are then used up, and noMemory wins over usual
  // whichever map it came from, so neither is left behind under a number that has passed.
  for (auto* failing : {&w.failingCalls, &w.failingCallsOfKind[k]}) {
    if (failing->empty()) continue;
    const auto found = failing->find(failing == &w.failingCalls ? callNumber : kindNumber);
    if (found == failing->end()) continue;
    if (injected != Injected::noMemory) {
      injected = found->second == Failure::noMemory ? Injected::noMemory : Injected::usual;
    }
    failing->erase(found);
  }
  if (w.recording) {
    w.callLog.push_back({kind, injected, number, path != nullptr ? *path : std::u16string{}});
  }
  return injected;
}

bool isPlugged(const World& w, const std::u16string& path) { return w.plugged.count(path) > 0; }

}  // namespace detail

using detail::world;

namespace {

using Lock = std::lock_guard<std::mutex>;

// Product identifiers by [series][boardNumber - 1], as in the library's identity table.
const char16_t* const kProductIds[2][5] = {
    {u"1A21", u"1A32", u"1A33", u"1A34", u"1A35"},
    {u"1A22", u"1A36", u"1A37", u"1A38", u"1A39"},
};

// Changes only the letters A to Z; other characters pass through as they are.
std::u16string lowered(std::u16string text) {
  for (auto& unit : text) {
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
  }
  return text;
}

}  // namespace

// {u"A", u"B"} gives A, NUL, B, NUL, NUL. An empty list gives a single NUL.
std::u16string multiString(std::initializer_list<std::u16string> strings) {
  std::u16string all;
  for (const auto& s : strings) {
    all += s;
    all.push_back(u'\0');
  }
  all.push_back(u'\0');
  return all;
}

void reset() {
  auto& w = world();
  const Lock lock(w.mutex);
  const std::uintptr_t nextChannel = w.nextChannel;  // handles stay unique across resets
  const std::uintptr_t nextListing = w.nextListing;
  // Only the MachineState part is assigned: the mutex sits in World outside it, is held at this
  // moment and cannot be assigned.
  static_cast<detail::MachineState&>(w) = detail::MachineState();
  w.nextChannel = nextChannel;
  w.nextListing = nextListing;
}

std::size_t addInterface(const Interface& interface) {
  auto& w = world();
  const Lock lock(w.mutex);
  w.interfaces.push_back(interface);
  // Counts entries per path, since one path may be listed more than once. The count must change
  // together with `interfaces`, because isPlugged looks only here.
  ++w.plugged[interface.path];
  return w.interfaces.size() - 1;
}

void removeInterface(const std::u16string& path) {
  auto& w = world();
  const Lock lock(w.mutex);
  // Drops the path's whole count at once, as all its entries leave the list below. The board in
  // w.boards stays, so a device plugged in again still has its output states.
  if (w.plugged.erase(path) == 0) return;
  w.interfaces.erase(std::remove_if(w.interfaces.begin(), w.interfaces.end(),
                                    [&](const Interface& i) { return i.path == path; }),
                     w.interfaces.end());
  for (auto& [handle, channel] : w.channels) {
    if (channel.path == path) channel.dead = true;
  }
}

std::size_t interfaceCount() {
  auto& w = world();
  const Lock lock(w.mutex);
  return w.interfaces.size();
}

void addBoard(const std::u16string& path, int outputCount, BoardBehaviour behaviour) {
  auto& w = world();
  const Lock lock(w.mutex);
  detail::Board board;
  board.outputCount = outputCount;
  board.behaviour = behaviour;
  // A negative count would turn into a huge size in the cast, so it becomes 0 states here;
  // outputCount itself is kept as given.
  board.states.assign(static_cast<std::size_t>(std::max(outputCount, 0)), 0);
  w.boards[path] = std::move(board);
}

// Swaps the behaviour only and leaves the output states alone. A path without a board is ignored.
void setBehaviour(const std::u16string& path, BoardBehaviour behaviour) {
  auto& w = world();
  const Lock lock(w.mutex);
  auto found = w.boards.find(path);
  if (found != w.boards.end()) found->second.behaviour = behaviour;
}

// A path without a board gives an empty vector, as does a board with no outputs.
std::vector<std::uint8_t> boardState(const std::u16string& path) {
  auto& w = world();
  const Lock lock(w.mutex);
  auto found = w.boards.find(path);
  return found != w.boards.end() ? found->second.states : std::vector<std::uint8_t>{};
}

// Stores the vector as given, without comparing its length with outputCount; a path without a
// board is ignored.
void setBoardState(const std::u16string& path, const std::vector<std::uint8_t>& states) {
  auto& w = world();
  const Lock lock(w.mutex);
  auto found = w.boards.find(path);
  if (found != w.boards.end()) found->second.states = states;
}

std::u16string boardHardwareIds(int series, int boardNumber) {
  // Series wraps at 2 and board numbers at 5, so board 6 gets the identifier of board 1.
  // boardNumber must be at least 1, because the remainder of a negative number is negative and
  // would index before the table.
  const std::u16string product = kProductIds[series & 1][(boardNumber - 1) % 5];
  const std::u16string vidPid = u"HID\\VID_6B4D&PID_" + product;
  // The identifier with the revision comes first, and the first string is the one readHardwareId
  // gives.
  return multiString({vidPid + u"&REV_0100", vidPid, u"HID_DEVICE_SYSTEM_VENDOR",
                      u"HID_DEVICE_UP:FF00_U:0001", u"HID_DEVICE"});
}

std::u16string demoBoardPath(int series, int boardNumber) {
  const std::u16string product = lowered(kProductIds[series & 1][(boardNumber - 1) % 5]);
  // One character each, so both numbers must be single digits. Series 1, board 3 has product 1a37
  // and slot "1&3", which makes the path \\?\hid#vid_6b4d&pid_1a37#sim&1&3# followed by the braced
  // identifier.
  const std::u16string slot = std::u16string(1, static_cast<char16_t>(u'0' + series)) + u"&" +
                              std::u16string(1, static_cast<char16_t>(u'0' + boardNumber));
  return u"\\\\?\\hid#vid_6b4d&pid_" + product + u"#sim&" + slot +
         u"#{4d1e55b2-f16f-11cf-88cb-001111000030}";
}

namespace {
// Takes the lock twice, once in each call, so the caller must not hold it. For a moment in
// between, the interface is listed without its board.
void addBoardOfSeries(int series, int boardNumber, const std::u16string& path,
                      BoardBehaviour behaviour) {
  addInterface({boardHardwareIds(series, boardNumber), path});
  addBoard(path, series == 0 ? 5 : 9, behaviour);
}
}  // namespace

void addDemoBoard(int series, int boardNumber, BoardBehaviour behaviour) {
  addBoardOfSeries(series, boardNumber, demoBoardPath(series, boardNumber), behaviour);
}

void addDemoBoard(int series, int boardNumber, const std::u16string& path) {
  addBoardOfSeries(series, boardNumber, path, {});
}

void installDemoBoards() {
  for (int series = 0; series < 2; ++series) {
    for (int boardNumber = 1; boardNumber <= 5; ++boardNumber) {
      bool present = false;
      {
        // The inner block ends the lock before addDemoBoard, which locks the same mutex; holding
        // it across that call would deadlock.
        auto& w = world();
        const Lock lock(w.mutex);
        present = detail::isPlugged(w, demoBoardPath(series, boardNumber));
      }
      if (!present) addDemoBoard(series, boardNumber);
    }
  }
}

void setRecording(bool on) {
  auto& w = world();
  const Lock lock(w.mutex);
  w.recording = on;
}

Counters counters() {
  auto& w = world();
  const Lock lock(w.mutex);
  return w.counters;
}

std::vector<std::string> errors() {
  auto& w = world();
  const Lock lock(w.mutex);
  return w.errors;
}

int openChannelCount() {
  auto& w = world();
  const Lock lock(w.mutex);
  return static_cast<int>(w.channels.size());
}

bool channelIsOpen(const void* channel) {
  auto& w = world();
  const Lock lock(w.mutex);
  return w.channels.count(reinterpret_cast<std::uintptr_t>(channel)) > 0;
}

std::u16string channelPath(const void* channel) {
  auto& w = world();
  const Lock lock(w.mutex);
  const auto found = w.channels.find(reinterpret_cast<std::uintptr_t>(channel));
  return found != w.channels.end() ? found->second.path : std::u16string{};
}

std::vector<std::string> callLog() {
  auto& w = world();
  const Lock lock(w.mutex);
  std::vector<std::string> lines;
  lines.reserve(w.callLog.size());
  for (const detail::CallRecord& call : w.callLog) {
    std::string line = detail::nameOf(call.kind);
    // The default case prints the number as a handle in hex, for endListing and the channel calls.
    // A new kind whose number is an index needs a case of its own above.
    switch (call.kind) {
      case detail::CallKind::beginListing:
        break;
      case detail::CallKind::interfaceAt:
      case detail::CallKind::readHardwareId:
      case detail::CallKind::readDevicePath:
        line += ' ' + std::to_string(call.number);
        break;
      case detail::CallKind::openChannel:
        line += ' ' + text::toUtf8(call.path);
        break;
      default:
        line += ' ' + detail::hex(call.number);
        break;
    }
    if (call.injected == detail::Injected::usual) line += " (fault)";
    if (call.injected == detail::Injected::noMemory) line += " (no memory)";
    lines.push_back(std::move(line));
  }
  return lines;
}

// Uses the same formatting as callLog, so a test can look for this text in the log lines.
std::string channelLabel(const void* channel) {
  return detail::hex(reinterpret_cast<std::uintptr_t>(channel));
}

std::vector<Exchange> exchanges() {
  auto& w = world();
  const Lock lock(w.mutex);
  return w.exchanges;
}

void setExchangeObserver(std::function<void(const Exchange&)> observer) {
  auto& w = world();
  const Lock lock(w.mutex);
  w.observer = std::move(observer);
}

void keepStatesIn(StateKeeper keeper) {
  auto& w = world();
  const Lock lock(w.mutex);
  w.stateKeeper = std::move(keeper);
}

std::uint64_t simulatedWaitMilliseconds() {
  auto& w = world();
  const Lock lock(w.mutex);
  return w.simulatedWait;
}

std::vector<std::uint32_t> waitsRequested() {
  auto& w = world();
  const Lock lock(w.mutex);
  return w.waits;
}

void failCallNumber(int n, Failure how) {
  auto& w = world();
  const Lock lock(w.mutex);
  // Stored under the absolute number: after 7 calls, n = 2 gives key 9, which the third call from
  // now takes. A second fault for the same number replaces the first, and a negative n is ignored.
  if (n >= 0) w.failingCalls[w.callsMade + n] = how;
}

void failCall(const std::string& kind, int k, Failure how) {
  auto& w = world();
  const Lock lock(w.mutex);
  for (std::size_t i = 0; i < detail::kCallKinds; ++i) {
    if (kind != detail::nameOf(static_cast<detail::CallKind>(i))) continue;
    if (k >= 0) w.failingCallsOfKind[i][w.callsOfKind[i] + k] = how;
    // A known name ends the search even when k is negative and nothing was set, so only an unknown
    // name reaches the error below.
    return;
  }
  detail::recordError(w, "failCall: no platform function named " + kind);
}

int callsMade() {
  auto& w = world();
  const Lock lock(w.mutex);
  return w.callsMade;
}

void setOpenFault(OpenFault fault) {
  auto& w = world();
  const Lock lock(w.mutex);
  w.openFault = fault;
}

void openFaultAt(int k, OpenFault fault) {
  auto& w = world();
  const Lock lock(w.mutex);
  // Counted from openCalls, which is separate from the counters failCall uses, so faults set here
  // and there are kept apart.
  if (k >= 0) w.openFaultsAt[w.openCalls + k] = fault;
}

// Shares the one lasting fault with setOpenFault, so passing false also clears a different fault
// set there.
void openReturnsNoHandle(bool on) { setOpenFault(on ? OpenFault::nullHandle : OpenFault::none); }

}  // namespace mirdane::sim
