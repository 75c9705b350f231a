// Every function of src/platform/platform.h, carried out on the simulated machine.
#include <algorithm>
#include <chrono>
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
using sim::detail::CallKind;
using sim::detail::ChannelState;
using sim::detail::hex;
using sim::detail::Injected;
using sim::detail::recordError;
using sim::detail::Report;
using sim::detail::World;
using sim::detail::world;
using Lock = std::unique_lock<std::mutex>;

// Kept here on purpose rather than taken from the core's board_report.h: the simulator checks the
// report size the core passes against its own idea of it.
constexpr std::size_t kReportBytes = 65;
constexpr std::size_t kMostPathUnits = 4096;  // a longer "path" is misuse by the caller

std::uintptr_t idOf(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

// The interface a read is about, or nullptr (misuse recorded) when it is not the one the listing
// last found present.
const sim::Interface* interfaceRead(World& w, Listing listing, std::uint32_t index,
                                    const char16_t* text, std::size_t units, const char* who) {
  const auto found = w.listings.find(idOf(listing));
  if (found == w.listings.end()) {
    recordError(
        w, std::string(who) + " on a listing not begun or already ended: " + hex(idOf(listing)));
    return nullptr;
  }
  if (found->second.lastPresent != index) {
    recordError(w, std::string(who) + " of interface " + std::to_string(index) +
                       ", not the one last found present");
    return nullptr;
  }
  if (text == nullptr || units == 0) {
    recordError(w, std::string(who) + " into a buffer without room");
    return nullptr;
  }
  return &found->second.interfaces[index];
}

// Copies `from` (up to its first NUL) into `text` with its NUL, when it fits `units`.
TextRead copyText(const std::u16string& from, char16_t* text, std::size_t units) {
  const std::size_t length = std::min(from.find(u'\0'), from.size());
  if (length + 1 > units) return TextRead::unreadable;
  std::copy(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(length), text);
  text[length] = u'\0';
  return TextRead::ready;
}

TextRead injectedRead(sim::detail::Injected injected) {
  return injected == sim::detail::Injected::noMemory ? TextRead::noMemory : TextRead::unreadable;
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

// Starts the exchange of `request` on a channel: recorded, or kept on the channel while an
// observer is there to be told of it, or not kept at all.
void startExchange(World& w, ChannelState& state, const Report& request) {
  if (w.recording) {
    w.exchanges.push_back({state.path, request, {}});
    state.pendingExchange = w.exchanges.size() - 1;
  } else if (w.observer) {
    state.unrecordedExchange = Exchange{state.path, request, {}};
  }
}

// Ends the exchange awaiting a read on a channel, if any, with `reply` (empty: none came); returns
// it when an observer is to be told of it.
std::optional<Exchange> endExchange(World& w, ChannelState& state, Report reply) {
  std::optional<Exchange> ended;
  if (state.pendingExchange) {
    Exchange& recorded = w.exchanges[*state.pendingExchange];
    recorded.reply = std::move(reply);
    if (w.observer) ended = recorded;
  } else if (state.unrecordedExchange && w.observer) {
    ended = std::move(state.unrecordedExchange);
    ended->reply = std::move(reply);
  }
  state.pendingExchange.reset();
  state.unrecordedExchange.reset();
  return ended;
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

// --- Listing ---------------------------------------------------------------------------------

BegunListing beginListing() noexcept {
  World& w = world();
  const Lock lock(w.mutex);
  const Injected injected = beginCall(w, CallKind::beginListing);
  ++w.counters.listingsBegun;
  const std::uintptr_t id = w.nextListing;
  w.nextListing += 0x10;
  // A listing that could not be made is an empty one; one without memory is ended all the same.
  auto& listing = w.listings[id];
  if (injected == Injected::none) listing.interfaces = w.interfaces;
  return {reinterpret_cast<Listing>(id), injected == Injected::noMemory};
}

void endListing(Listing listing) noexcept {
  World& w = world();
  const Lock lock(w.mutex);
  beginCall(w, CallKind::endListing, idOf(listing));
  if (w.listings.erase(idOf(listing)) > 0) {
    if (w.recording) w.endedListings.insert(idOf(listing));
    ++w.counters.listingsEnded;
  } else {
    recordError(w, (w.endedListings.count(idOf(listing)) ? "listing ended twice: "
                                                         : "listing never begun ended: ") +
                       hex(idOf(listing)));
  }
}

Item interfaceAt(Listing listing, std::uint32_t index) noexcept {
  World& w = world();
  const Lock lock(w.mutex);
  const Injected injected = beginCall(w, CallKind::interfaceAt, index);
  const auto found = w.listings.find(idOf(listing));
  if (found == w.listings.end()) {
    recordError(w, "interfaceAt on a listing not begun or already ended: " + hex(idOf(listing)));
    return Item::over;
  }
  found->second.lastPresent.reset();
  if (injected != Injected::none || index >= found->second.interfaces.size()) return Item::over;
  found->second.lastPresent = index;
  return Item::present;
}

TextRead readHardwareId(Listing listing, std::uint32_t index, char16_t* text,
                        std::size_t units) noexcept {
  World& w = world();
  const Lock lock(w.mutex);
  const Injected injected = beginCall(w, CallKind::readHardwareId, index);
  const sim::Interface* interface = interfaceRead(w, listing, index, text, units, "readHardwareId");
  if (interface == nullptr) return TextRead::unreadable;
  if (injected != Injected::none) return injectedRead(injected);
  if (interface->unreadable == Unreadable::hardwareId) return TextRead::unreadable;
  if (interface->unreadable == Unreadable::hardwareIdNoMemory) return TextRead::noMemory;
  return copyText(interface->hardwareIds, text, units);
}

TextRead readDevicePath(Listing listing, std::uint32_t index, char16_t* text,
                        std::size_t units) noexcept {
  World& w = world();
  const Lock lock(w.mutex);
  const Injected injected = beginCall(w, CallKind::readDevicePath, index);
  const sim::Interface* interface = interfaceRead(w, listing, index, text, units, "readDevicePath");
  if (interface == nullptr) return TextRead::unreadable;
  if (injected != Injected::none) return injectedRead(injected);
  if (interface->unreadable == Unreadable::path) return TextRead::unreadable;
  if (interface->unreadable == Unreadable::pathNoMemory) return TextRead::noMemory;
  return copyText(interface->path, text, units);
}

// --- Channels --------------------------------------------------------------------------------

OpenedChannel openChannel(const char16_t* path) noexcept {
  World& w = world();
  const Lock lock(w.mutex);
  const std::u16string text = pathFrom(path);
  const int openNumber = w.openCalls++;
  if (beginCall(w, CallKind::openChannel, 0, &text) != Injected::none) {
    return {noChannel(), false};
  }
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
  return {reinterpret_cast<Channel>(id), fault != sim::OpenFault::reportedFailed};
}

void closeChannel(Channel channel) noexcept {
  World& w = world();
  const Lock lock(w.mutex);
  beginCall(w, CallKind::closeChannel, idOf(channel));
  if (w.channels.erase(idOf(channel)) == 0) {
    recordError(w, (w.closedChannels.count(idOf(channel)) ? "channel closed twice: "
                                                          : "channel never opened closed: ") +
                       hex(idOf(channel)));
    return;
  }
  if (w.recording) w.closedChannels.insert(idOf(channel));
  ++w.counters.channelsClosed;
}

bool writeReport(Channel channel, const std::uint8_t* report, std::size_t bytes,
                 std::uint32_t waitMilliseconds) noexcept {
  World& w = world();
  Lock lock(w.mutex);
  const bool fail = beginCall(w, CallKind::writeReport, idOf(channel)) != Injected::none;
  if (w.recording) w.waits.push_back(waitMilliseconds);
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

  const Report request(report, report + bytes);
  Report reply;
  const auto answer = [&] { reply = sim::detail::answer(*board, request); };
  if (!w.stateKeeper) {
    answer();
  } else if (!w.stateKeeper(state.path, board->states, answer)) {
    return false;
  }
  // An earlier request never followed by a read ends without a reply.
  const std::optional<Exchange> unanswered = endExchange(w, state, {});
  startExchange(w, state, request);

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
  const bool fail = beginCall(w, CallKind::readReport, idOf(channel)) != Injected::none;
  if (w.recording) w.waits.push_back(waitMilliseconds);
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

  tellObserver(lock, w, endExchange(w, state, ok ? std::move(got) : Report{}));
  return ok;
}

void discardPendingReports(Channel channel) noexcept {
  World& w = world();
  const Lock lock(w.mutex);
  beginCall(w, CallKind::discardPendingReports, idOf(channel));
  const auto found = w.channels.find(idOf(channel));
  if (found == w.channels.end()) {
    recordError(w, "discardPendingReports on a channel not open: " + hex(idOf(channel)));
    return;
  }
  // A late reply still on its way is not queued yet.
  auto& queued = found->second.queued;
  const std::size_t dropped = std::min(queued.size(), std::size_t{kMostReportsDropped});
  queued.erase(queued.begin(), queued.begin() + static_cast<std::ptrdiff_t>(dropped));
}

}  // namespace mirdane::platform
