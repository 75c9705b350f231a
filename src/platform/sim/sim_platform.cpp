// Every function of src/platform/platform.h, carried out on the simulated machine.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <thread>

#include "platform/platform.h"
#include "platform/sim/sim_state.h"

namespace mirdane::platform {

namespace {

using sim::Exchange;
using sim::Unreadable;
using sim::detail::beginCall;
using sim::detail::ChannelState;
using sim::detail::hex;
using sim::detail::recordError;
using sim::detail::Report;
using sim::detail::World;
using sim::detail::world;
using Lock = std::unique_lock<std::mutex>;

constexpr std::size_t kReportBytes = 65;
constexpr std::size_t kMostPathUnits = 4096;  // a longer "path" is misuse by the caller

// What the simulator writes into a PlatformRecord: which set, which index, which kind of record.
enum RecordKind : std::uint32_t { kInterfaceRecord = 0x49464345, kDeviceRecord = 0x44455645 };
struct RecordContent {
  std::uint32_t kind;
  std::uint32_t index;
  std::uintptr_t set;
};
static_assert(sizeof(RecordContent) <= sizeof(PlatformRecord));

std::uintptr_t idOf(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

void fill(PlatformRecord& record, RecordKind kind, DeviceSet set, std::uint32_t index) {
  std::memset(record.bytes, 0, sizeof record.bytes);
  const RecordContent content{kind, index, idOf(set)};
  std::memcpy(record.bytes, &content, sizeof content);
}

// The interface a record names, or nullptr (misuse recorded) when it is not one of `set`'s.
const sim::Interface* interfaceOf(World& w, DeviceSet set, const PlatformRecord& record,
                                  RecordKind kind) {
  RecordContent content;
  std::memcpy(&content, record.bytes, sizeof content);
  const auto found = w.sets.find(idOf(set));
  if (content.kind != kind || content.set != idOf(set) || found == w.sets.end() ||
      content.index >= found->second.interfaces.size()) {
    recordError(w, "record not from device set " + hex(idOf(set)));
    return nullptr;
  }
  return &found->second.interfaces[content.index];
}

// The multi-string as fetched, with its terminators made complete.
std::u16string hardwareIdsOf(const sim::Interface& interface) {
  std::u16string ids = interface.hardwareIds;
  if (interface.unreadable == Unreadable::hardwareIdUnterminated) {
    while (!ids.empty() && ids.back() == u'\0') ids.pop_back();
    if (ids.empty()) ids.push_back(u'x');
    for (auto& unit : ids) {
      if (unit == u'\0') unit = u' ';
    }
    return ids;
  }
  if (ids.empty() || ids.back() != u'\0') ids.push_back(u'\0');
  if (ids.size() < 2 || ids[ids.size() - 2] != u'\0') ids.push_back(u'\0');
  return ids;
}

// On 64-bit Windows SP_DEVICE_INTERFACE_DETAIL_DATA_W is a 4-byte cbSize followed by the path.
constexpr std::size_t kPathOffset = 4;

std::size_t detailBytes(const sim::Interface& interface) {
  const std::size_t terminator = interface.unreadable == Unreadable::pathUnterminated ? 0 : 1;
  return kPathOffset + (interface.path.size() + terminator) * sizeof(char16_t);
}

// True when `block` is a live heap block of at least `bytes` bytes; misuse recorded otherwise.
bool isLiveBlock(World& w, const void* block, std::size_t bytes, const char* who) {
  const auto found = w.liveBlocks.find(block);
  if (found == w.liveBlocks.end() || found->second < bytes) {
    recordError(w, std::string(who) + ": buffer is not a live block of the stated size");
    return false;
  }
  return true;
}

std::u16string pathFrom(const char16_t* path) {
  std::u16string text;
  if (path == nullptr) return text;
  for (std::size_t i = 0; i < kMostPathUnits && path[i] != u'\0'; ++i) text.push_back(path[i]);
  return text;
}

// The board a channel reaches, or nullptr when the channel is dead or its device is gone.
sim::detail::Board* boardBehind(World& w, const ChannelState& channel) {
  if (channel.dead || !sim::detail::isPlugged(w, channel.path)) return nullptr;
  const auto found = w.boards.find(channel.path);
  return found != w.boards.end() ? &found->second : nullptr;
}

// Sleeps for the board's delay with the lock released; the caller looks the channel up again.
void delayFor(Lock& lock, World& w, Channel channel) {
  const auto found = w.channels.find(idOf(channel));
  if (found == w.channels.end()) return;
  const sim::detail::Board* board = boardBehind(w, found->second);
  if (board == nullptr || board->behaviour.delayMicroseconds == 0) return;
  const auto delay = std::chrono::microseconds(board->behaviour.delayMicroseconds);
  lock.unlock();
  std::this_thread::sleep_for(delay);
  lock.lock();
}

// Moves the simulated clock on by `milliseconds`; replies due by then arrive on their queues.
void advanceClock(World& w, std::uint64_t milliseconds) {
  w.simulatedWait += milliseconds;
  for (auto& [id, channel] : w.channels) {
    auto& inFlight = channel.inFlight;
    while (!inFlight.empty() && inFlight.begin()->first <= w.simulatedWait) {
      channel.queued.push_back(std::move(inFlight.begin()->second));
      inFlight.erase(inFlight.begin());
    }
  }
}

// Runs the observer, if any, on a finished exchange, outside the lock.
void tellObserver(Lock& lock, World& w, const std::optional<Exchange>& finished) {
  if (!finished || !w.observer) return;
  const auto observer = w.observer;
  lock.unlock();
  observer(*finished);
  lock.lock();
}

}  // namespace

// --- Device set ------------------------------------------------------------------------------

DeviceSet beginDeviceSet() noexcept {
  World& w = world();
  const Lock lock(w.mutex);
  const bool fail = beginCall(w, "beginDeviceSet", "");
  ++w.counters.setsBegun;
  if (fail) {
    ++w.unusableSetsOutstanding;
    return noChannel();  // INVALID_HANDLE_VALUE, as SetupDiGetClassDevsW fails
  }
  const std::uintptr_t id = w.nextSet;
  w.nextSet += 0x10;
  w.sets[id].interfaces = w.interfaces;
  return reinterpret_cast<DeviceSet>(id);
}

void endDeviceSet(DeviceSet set) noexcept {
  World& w = world();
  const Lock lock(w.mutex);
  beginCall(w, "endDeviceSet", hex(idOf(set)));
  if (set == noChannel() && w.unusableSetsOutstanding > 0) {
    --w.unusableSetsOutstanding;
    ++w.counters.setsEnded;
  } else if (w.sets.erase(idOf(set)) > 0) {
    w.endedSets.insert(idOf(set));
    ++w.counters.setsEnded;
  } else {
    recordError(w, (w.endedSets.count(idOf(set)) ? "device set ended twice: "
                                                 : "device set never begun: ") +
                       hex(idOf(set)));
  }
}

bool enumerateInterface(DeviceSet set, std::uint32_t index, PlatformRecord& record) noexcept {
  World& w = world();
  const Lock lock(w.mutex);
  if (beginCall(w, "enumerateInterface", std::to_string(index))) return false;
  const auto found = w.sets.find(idOf(set));
  if (found == w.sets.end()) {
    if (set != noChannel()) recordError(w, "enumerateInterface on unknown set " + hex(idOf(set)));
    return false;
  }
  if (index >= found->second.interfaces.size()) return false;
  fill(record, kInterfaceRecord, set, index);
  return true;
}

bool selectDeviceElement(DeviceSet set, std::uint32_t index, PlatformRecord& device) noexcept {
  World& w = world();
  const Lock lock(w.mutex);
  if (beginCall(w, "selectDeviceElement", std::to_string(index))) return false;
  const auto found = w.sets.find(idOf(set));
  if (found == w.sets.end()) {
    recordError(w, "selectDeviceElement on unknown set " + hex(idOf(set)));
    return false;
  }
  if (index >= found->second.interfaces.size()) return false;
  if (found->second.interfaces[index].unreadable == Unreadable::deviceElement) return false;
  fill(device, kDeviceRecord, set, index);
  return true;
}

bool hardwareIdBytes(DeviceSet set, const PlatformRecord& device, std::size_t& bytes) noexcept {
  World& w = world();
  const Lock lock(w.mutex);
  if (beginCall(w, "hardwareIdBytes", "")) return false;
  const sim::Interface* interface = interfaceOf(w, set, device, kDeviceRecord);
  if (interface == nullptr || interface->unreadable == Unreadable::hardwareIdSize) return false;
  bytes = interface->unreadable == Unreadable::hardwareIdNoSize
              ? 0
              : hardwareIdsOf(*interface).size() * sizeof(char16_t);
  return true;
}

bool fetchHardwareId(DeviceSet set, const PlatformRecord& device, void* block,
                     std::size_t bytes) noexcept {
  World& w = world();
  const Lock lock(w.mutex);
  if (beginCall(w, "fetchHardwareId", std::to_string(bytes))) return false;
  const sim::Interface* interface = interfaceOf(w, set, device, kDeviceRecord);
  if (interface == nullptr || interface->unreadable == Unreadable::hardwareIdFetch) return false;
  if (!isLiveBlock(w, block, bytes, "fetchHardwareId")) return false;
  const std::u16string ids = hardwareIdsOf(*interface);
  const std::size_t needed = ids.size() * sizeof(char16_t);
  if (bytes < needed) return false;  // ERROR_INSUFFICIENT_BUFFER
  std::memcpy(block, ids.data(), needed);
  return true;
}

bool devicePathBytes(DeviceSet set, const PlatformRecord& interfaceRecord,
                     std::size_t& bytes) noexcept {
  World& w = world();
  const Lock lock(w.mutex);
  if (beginCall(w, "devicePathBytes", "")) return false;
  const sim::Interface* interface = interfaceOf(w, set, interfaceRecord, kInterfaceRecord);
  if (interface == nullptr || interface->unreadable == Unreadable::pathSize) return false;
  bytes = interface->unreadable == Unreadable::pathNoSize ? 0 : detailBytes(*interface);
  return true;
}

bool fetchDevicePath(DeviceSet set, const PlatformRecord& interfaceRecord, void* block,
                     std::size_t bytes, std::size_t& pathOffset) noexcept {
  World& w = world();
  const Lock lock(w.mutex);
  if (beginCall(w, "fetchDevicePath", std::to_string(bytes))) return false;
  const sim::Interface* interface = interfaceOf(w, set, interfaceRecord, kInterfaceRecord);
  if (interface == nullptr || interface->unreadable == Unreadable::pathFetch) return false;
  if (!isLiveBlock(w, block, bytes, "fetchDevicePath")) return false;
  if (bytes < detailBytes(*interface)) return false;  // ERROR_INSUFFICIENT_BUFFER
  auto* base = static_cast<unsigned char*>(block);
  const std::uint32_t cbSize = 8;
  std::memcpy(base, &cbSize, sizeof cbSize);
  const std::u16string& path = interface->path;
  std::memcpy(base + kPathOffset, path.c_str(), detailBytes(*interface) - kPathOffset);
  pathOffset = kPathOffset;
  return true;
}

// --- Heap ------------------------------------------------------------------------------------

void* obtainBlock(std::size_t bytes) noexcept {
  World& w = world();
  const Lock lock(w.mutex);
  if (beginCall(w, "obtainBlock", std::to_string(bytes))) return nullptr;
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) return nullptr;
  w.liveBlocks[block] = bytes;
  w.releasedBlocks.erase(block);
  ++w.counters.blocksObtained;
  return block;
}

void releaseBlock(void* block) noexcept {
  World& w = world();
  const Lock lock(w.mutex);
  beginCall(w, "releaseBlock", "");
  const auto found = w.liveBlocks.find(block);
  if (found == w.liveBlocks.end()) {
    recordError(w, (w.releasedBlocks.count(block) ? "block released twice: "
                                                  : "block never obtained released: ") +
                       hex(idOf(block)));
    return;
  }
  w.liveBlocks.erase(found);
  w.releasedBlocks.insert(block);
  std::free(block);
  ++w.counters.blocksReleased;
}

// --- Channels --------------------------------------------------------------------------------

OpenedChannel openChannel(const char16_t* path) noexcept {
  World& w = world();
  const Lock lock(w.mutex);
  const std::u16string text = pathFrom(path);
  const int openNumber = w.openCalls++;
  if (beginCall(w, "openChannel", sim::toUtf8(text))) return {noChannel(), false};
  if (!sim::detail::isPlugged(w, text) || w.boards.count(text) == 0) return {noChannel(), false};

  sim::OpenFault fault = w.openFault;
  const auto at = w.openFaultsAt.find(openNumber);
  if (at != w.openFaultsAt.end()) {
    fault = at->second;
    w.openFaultsAt.erase(at);
  }
  if (fault == sim::OpenFault::nullHandle) return {nullptr, true};
  if (fault == sim::OpenFault::invalidHandle) return {noChannel(), true};

  const std::uintptr_t id = w.nextChannel;
  w.nextChannel += 0x10;
  w.channels[id].path = text;
  ++w.counters.channelsOpened;
  return {reinterpret_cast<Channel>(id), fault != sim::OpenFault::lastErrorSet};
}

void closeChannel(Channel channel) noexcept {
  World& w = world();
  const Lock lock(w.mutex);
  beginCall(w, "closeChannel", hex(idOf(channel)));
  if (w.channels.erase(idOf(channel)) == 0) {
    recordError(w, (w.closedChannels.count(idOf(channel)) ? "channel closed twice: "
                                                          : "channel never opened closed: ") +
                       hex(idOf(channel)));
    return;
  }
  w.closedChannels.insert(idOf(channel));
  ++w.counters.channelsClosed;
}

bool writeReport(Channel channel, const std::uint8_t* report, std::size_t bytes,
                 std::uint32_t waitMilliseconds) noexcept {
  World& w = world();
  Lock lock(w.mutex);
  const bool fail = beginCall(w, "writeReport", hex(idOf(channel)));
  w.waits.push_back(waitMilliseconds);
  if (w.channels.count(idOf(channel)) == 0) {
    recordError(w, "writeReport on a channel not open: " + hex(idOf(channel)));
    return false;
  }
  if (bytes != kReportBytes) {
    recordError(w, "writeReport of " + std::to_string(bytes) + " bytes");
    return false;
  }
  if (fail) return false;
  delayFor(lock, w, channel);

  const auto found = w.channels.find(idOf(channel));
  if (found == w.channels.end()) return false;  // closed by another thread meanwhile
  ChannelState& state = found->second;
  sim::detail::Board* board = boardBehind(w, state);
  if (board == nullptr || board->behaviour.failWrite) return false;
  if (board->behaviour.writeTimesOut) {
    advanceClock(w, waitMilliseconds);
    return false;
  }

  std::optional<Exchange> unanswered;  // an earlier request never followed by a read
  if (state.pendingExchange) unanswered = w.exchanges[*state.pendingExchange];
  const Report request(report, report + bytes);
  w.exchanges.push_back({state.path, request, {}});
  state.pendingExchange = w.exchanges.size() - 1;

  Report reply = sim::detail::answer(*board, request);
  if (board->behaviour.neverAnswers) {
    // nothing comes back
  } else if (board->behaviour.lateReplies > 0) {
    --board->behaviour.lateReplies;
    if (board->behaviour.lateReplyMilliseconds > 0) {
      state.inFlight.emplace(w.simulatedWait + board->behaviour.lateReplyMilliseconds,
                             std::move(reply));
    } else {
      state.lateReply = std::move(reply);
    }
  } else if (!state.inFlight.empty()) {
    // A board answers in order: this reply follows the last one still on its way.
    state.inFlight.emplace(std::prev(state.inFlight.end())->first, std::move(reply));
  } else {
    state.queued.push_back(std::move(reply));
  }
  tellObserver(lock, w, unanswered);
  return true;
}

bool readReport(Channel channel, std::uint8_t* report, std::size_t bytes,
                std::uint32_t waitMilliseconds) noexcept {
  World& w = world();
  Lock lock(w.mutex);
  const bool fail = beginCall(w, "readReport", hex(idOf(channel)));
  w.waits.push_back(waitMilliseconds);
  if (w.channels.count(idOf(channel)) == 0) {
    recordError(w, "readReport on a channel not open: " + hex(idOf(channel)));
    return false;
  }
  if (bytes < kReportBytes) {
    recordError(w, "readReport into " + std::to_string(bytes) + " bytes");
    return false;
  }
  if (!fail) delayFor(lock, w, channel);

  const auto found = w.channels.find(idOf(channel));
  if (found == w.channels.end()) return false;  // closed by another thread meanwhile
  ChannelState& state = found->second;
  const std::optional<std::size_t> pending = state.pendingExchange;
  state.pendingExchange.reset();

  bool ok = false;
  Report got;
  const sim::detail::Board* board = boardBehind(w, state);
  if (fail || board == nullptr || board->behaviour.failRead) {
    ok = false;
  } else if (!state.queued.empty() ||
             (!state.inFlight.empty() &&
              state.inFlight.begin()->first - w.simulatedWait <= waitMilliseconds)) {
    // A reply already queued is taken at once; one on its way is waited for.
    if (state.queued.empty()) advanceClock(w, state.inFlight.begin()->first - w.simulatedWait);
    got = std::move(state.queued.front());
    state.queued.pop_front();
    std::memcpy(report, got.data(), kReportBytes);
    ok = true;
  } else {
    // Nothing arrives within the bound: the simulator only pretends to wait.
    advanceClock(w, waitMilliseconds);
    if (state.lateReply) {
      state.queued.push_back(std::move(*state.lateReply));
      state.lateReply.reset();
    }
  }

  std::optional<Exchange> finished;
  if (pending) {
    w.exchanges[*pending].reply = ok ? got : Report{};
    finished = w.exchanges[*pending];
  }
  tellObserver(lock, w, finished);
  return ok;
}

void discardPendingReports(Channel channel) noexcept {
  World& w = world();
  const Lock lock(w.mutex);
  beginCall(w, "discardPendingReports", hex(idOf(channel)));
  const auto found = w.channels.find(idOf(channel));
  if (found == w.channels.end()) {
    recordError(w, "discardPendingReports on a channel not open: " + hex(idOf(channel)));
    return;
  }
  found->second.queued.clear();  // a late reply still on its way is not queued yet
}

}  // namespace mirdane::platform
