// The simulated machine's state, shared by the files of src/platform/sim. Everything here is
// guarded by World::mutex.
//
// A command on a channel must cost the same however many interfaces are listed: boards and plug
// state are found by path in hash tables, and the call log keeps compact records that are turned
// into text only when a test asks for it. Only beginListing copies the list, as a real listing is
// taken once per scan.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/sim/sim_world.h"

namespace mirdane::sim::detail {

using Report = std::vector<std::uint8_t>;

struct Board {
  int outputCount = 5;
  BoardBehaviour behaviour;
  std::vector<std::uint8_t> states;
};

struct ChannelState {
  std::u16string path;
  bool dead = false;                              // its device was unplugged while it was open
  std::deque<Report> queued;                      // input reports ready to be read
  std::optional<Report> lateReply;                // arrives once the next read has given up
  std::multimap<std::uint64_t, Report> inFlight;  // replies on their way, by arrival time
  // The exchange awaiting its read: its index in World::exchanges when it was recorded, or, when
  // not, the exchange itself for the observer.
  std::optional<std::size_t> pendingExchange;
  std::optional<Exchange> unrecordedExchange;
};

struct ListingState {
  std::vector<Interface> interfaces;         // the list as it was when the listing began
  std::optional<std::uint32_t> lastPresent;  // the index interfaceAt last found present
};

// Every platform function, as the call log and failCall name them.
enum class CallKind : std::uint8_t {
  beginListing,
  endListing,
  interfaceAt,
  readHardwareId,
  readDevicePath,
  openChannel,
  closeChannel,
  writeReport,
  readReport,
  discardPendingReports,
};
constexpr std::size_t kCallKinds = 10;
const char* nameOf(CallKind kind);

// What a call injected with a fault does.
enum class Injected : std::uint8_t { none, usual, noMemory };

// One call log line, kept compact: its argument is an index (interfaceAt, the reads), a handle
// (endListing, channel calls) or a path (openChannel).
struct CallRecord {
  CallKind kind;
  Injected injected;
  std::uintptr_t number;
  std::u16string path;
};

// Everything reset() empties. Assigning a fresh one gives its memory back, as unloading the
// simulated library needs (clearing containers would keep their capacity).
struct MachineState {
  std::vector<Interface> interfaces;
  std::unordered_map<std::u16string, int> plugged;  // path -> entries of `interfaces` with it
  std::unordered_map<std::u16string, Board> boards;

  std::map<std::uintptr_t, ChannelState> channels;  // open channels only
  std::set<std::uintptr_t> closedChannels;
  std::uintptr_t nextChannel = 0x5100;

  std::map<std::uintptr_t, ListingState> listings;  // begun and not ended
  std::set<std::uintptr_t> endedListings;
  std::uintptr_t nextListing = 0xD5E7000;

  Counters counters;
  bool recording = true;  // keep the histories below; sim_world.h's setRecording says which
  std::vector<std::string> errors;
  std::vector<CallRecord> callLog;
  std::vector<Exchange> exchanges;
  std::function<void(const Exchange&)> observer;
  StateKeeper stateKeeper;
  std::uint64_t simulatedWait = 0;  // the simulated clock, in milliseconds
  std::vector<std::uint32_t> waits;

  int callsMade = 0;
  std::map<int, Failure> failingCalls;  // absolute call numbers
  std::array<int, kCallKinds> callsOfKind{};
  std::array<std::map<int, Failure>, kCallKinds> failingCallsOfKind;  // absolute per-kind numbers

  OpenFault openFault = OpenFault::none;
  int openCalls = 0;
  std::map<int, OpenFault> openFaultsAt;  // absolute openChannel call numbers
};

struct World : MachineState {
  std::mutex mutex;
};

World& world();

// Counts one platform call, logs it with its argument and tells whether and how it is to fail.
// Caller holds the mutex.
Injected beginCall(World& w, CallKind kind, std::uintptr_t number = 0,
                   const std::u16string* path = nullptr);

void recordError(World& w, const std::string& what);

// True when an interface in the current list has this path.
bool isPlugged(const World& w, const std::u16string& path);

// The board's reply to `request`, applying its state change. Caller holds the mutex.
Report answer(Board& board, const Report& request);

std::string hex(std::uintptr_t value);

}  // namespace mirdane::sim::detail
