// The simulated machine's state and the interface tests use to set it up and look at it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/sim/sim_state.h"

namespace mirdane::sim {

namespace detail {

World& world() {
  static World* instance = new World;  // never destroyed: usable from any static destructor
  return *instance;
}

std::string hex(std::uintptr_t value) {
  char text[2 + 2 * sizeof value + 1];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

void recordError(World& w, const std::string& what) {
  w.errors.push_back(what);
  ++w.counters.errors;
}

bool beginCall(World& w, const std::string& kind, const std::string& argument) {
  const int number = w.callsMade++;
  const int kindNumber = w.callsOfKind[kind]++;
  bool fail = w.failingCalls.erase(number) > 0;
  auto byKind = w.failingCallsOfKind.find(kind);
  if (byKind != w.failingCallsOfKind.end() && byKind->second.erase(kindNumber) > 0) fail = true;
  std::string line = argument.empty() ? kind : kind + " " + argument;
  if (fail) line += " (fault)";
  w.callLog.push_back(std::move(line));
  return fail;
}

bool isPlugged(const World& w, const std::u16string& path) {
  return std::any_of(w.interfaces.begin(), w.interfaces.end(),
                     [&](const Interface& i) { return i.path == path; });
}

}  // namespace detail

using detail::world;

namespace {

using Lock = std::lock_guard<std::mutex>;

// Product identifiers by [series][boardNumber - 1], as in the library's identity table.
const char16_t* const kProductIds[2][5] = {
    {u"1A21", u"1A32", u"1A33", u"1A34", u"1A35"},
    {u"1A22", u"1A36", u"1A37", u"1A38", u"1A39"},
};

std::u16string lowered(std::u16string text) {
  for (auto& unit : text) {
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
  }
  return text;
}

}  // namespace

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
  // Blocks still live at a reset were leaked by the code under test; free them all the same.
  for (const auto& [block, bytes] : w.liveBlocks) std::free(const_cast<void*>(block));
  const std::uintptr_t nextChannel = w.nextChannel;  // handles stay unique across resets
  const std::uintptr_t nextSet = w.nextSet;
  w.interfaces.clear();
  w.boards.clear();
  w.channels.clear();
  w.closedChannels.clear();
  w.sets.clear();
  w.endedSets.clear();
  w.unusableSetsOutstanding = 0;
  w.liveBlocks.clear();
  w.releasedBlocks.clear();
  w.counters = {};
  w.errors.clear();
  w.callLog.clear();
  w.exchanges.clear();
  w.observer = nullptr;
  w.simulatedWait = 0;
  w.waits.clear();
  w.callsMade = 0;
  w.failingCalls.clear();
  w.callsOfKind.clear();
  w.failingCallsOfKind.clear();
  w.openFault = OpenFault::none;
  w.openCalls = 0;
  w.openFaultsAt.clear();
  w.nextChannel = nextChannel;
  w.nextSet = nextSet;
}

std::size_t addInterface(const Interface& interface) {
  auto& w = world();
  const Lock lock(w.mutex);
  w.interfaces.push_back(interface);
  return w.interfaces.size() - 1;
}

void removeInterface(const std::u16string& path) {
  auto& w = world();
  const Lock lock(w.mutex);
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
  board.states.assign(static_cast<std::size_t>(std::max(outputCount, 0)), 0);
  w.boards[path] = std::move(board);
}

void setBehaviour(const std::u16string& path, BoardBehaviour behaviour) {
  auto& w = world();
  const Lock lock(w.mutex);
  auto found = w.boards.find(path);
  if (found != w.boards.end()) found->second.behaviour = behaviour;
}

std::vector<std::uint8_t> boardState(const std::u16string& path) {
  auto& w = world();
  const Lock lock(w.mutex);
  auto found = w.boards.find(path);
  return found != w.boards.end() ? found->second.states : std::vector<std::uint8_t>{};
}

void setBoardState(const std::u16string& path, const std::vector<std::uint8_t>& states) {
  auto& w = world();
  const Lock lock(w.mutex);
  auto found = w.boards.find(path);
  if (found != w.boards.end()) found->second.states = states;
}

std::u16string boardHardwareIds(int series, int boardNumber) {
  const std::u16string product = kProductIds[series & 1][(boardNumber - 1) % 5];
  const std::u16string vidPid = u"HID\\VID_6B4D&PID_" + product;
  return multiString({vidPid + u"&REV_0100", vidPid, u"HID_DEVICE_SYSTEM_VENDOR",
                      u"HID_DEVICE_UP:FF00_U:0001", u"HID_DEVICE"});
}

std::u16string demoBoardPath(int series, int boardNumber) {
  const std::u16string product = lowered(kProductIds[series & 1][(boardNumber - 1) % 5]);
  const std::u16string slot = std::u16string(1, static_cast<char16_t>(u'0' + series)) + u"&" +
                              std::u16string(1, static_cast<char16_t>(u'0' + boardNumber));
  return u"\\\\?\\hid#vid_6b4d&pid_" + product + u"#sim&" + slot +
         u"#{4d1e55b2-f16f-11cf-88cb-001111000030}";
}

void addDemoBoard(int series, int boardNumber, BoardBehaviour behaviour) {
  const std::u16string path = demoBoardPath(series, boardNumber);
  addInterface({boardHardwareIds(series, boardNumber), path});
  addBoard(path, series == 0 ? 5 : 9, behaviour);
}

void installDemoBoards() {
  for (int series = 0; series < 2; ++series) {
    for (int boardNumber = 1; boardNumber <= 5; ++boardNumber) {
      bool present = false;
      {
        auto& w = world();
        const Lock lock(w.mutex);
        present = detail::isPlugged(w, demoBoardPath(series, boardNumber));
      }
      if (!present) addDemoBoard(series, boardNumber);
    }
  }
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

int liveBlockCount() {
  auto& w = world();
  const Lock lock(w.mutex);
  return static_cast<int>(w.liveBlocks.size());
}

std::vector<std::string> callLog() {
  auto& w = world();
  const Lock lock(w.mutex);
  return w.callLog;
}

std::string channelLabel(const void* channel) {
  return detail::hex(reinterpret_cast<std::uintptr_t>(channel));
}

std::string toUtf8(const std::u16string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t code = text[i];
    if (code >= 0xD800 && code < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
      ++i;
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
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

void failCallNumber(int n) {
  auto& w = world();
  const Lock lock(w.mutex);
  if (n >= 0) w.failingCalls.insert(w.callsMade + n);
}

void failCall(const std::string& kind, int k) {
  auto& w = world();
  const Lock lock(w.mutex);
  if (k >= 0) w.failingCallsOfKind[kind].insert(w.callsOfKind[kind] + k);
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
  if (k >= 0) w.openFaultsAt[w.openCalls + k] = fault;
}

void openReturnsNoHandle(bool on) { setOpenFault(on ? OpenFault::nullHandle : OpenFault::none); }

}  // namespace mirdane::sim
