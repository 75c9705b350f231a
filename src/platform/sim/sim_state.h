// The simulated machine's state, shared by the files of src/platform/sim. Everything here is
// guarded by World::mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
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
  std::optional<std::size_t> pendingExchange;     // index in World::exchanges awaiting its read
};

struct DeviceSetState {
  std::vector<Interface> interfaces;  // the list as it was when the set was begun
};

struct World {
  std::mutex mutex;

  std::vector<Interface> interfaces;
  std::map<std::u16string, Board> boards;

  std::map<std::uintptr_t, ChannelState> channels;  // open channels only
  std::set<std::uintptr_t> closedChannels;
  std::uintptr_t nextChannel = 0x5100;

  std::map<std::uintptr_t, DeviceSetState> sets;  // begun and not ended
  std::set<std::uintptr_t> endedSets;
  int unusableSetsOutstanding = 0;
  std::uintptr_t nextSet = 0xD5E7000;

  std::map<const void*, std::size_t> liveBlocks;  // block -> bytes
  std::set<const void*> releasedBlocks;

  Counters counters;
  std::vector<std::string> errors;
  std::vector<std::string> callLog;
  std::vector<Exchange> exchanges;
  std::function<void(const Exchange&)> observer;
  std::uint64_t simulatedWait = 0;  // the simulated clock, in milliseconds
  std::vector<std::uint32_t> waits;

  int callsMade = 0;
  std::set<int> failingCalls;  // absolute call numbers
  std::map<std::string, int> callsOfKind;
  std::map<std::string, std::set<int>> failingCallsOfKind;  // absolute per-kind numbers

  OpenFault openFault = OpenFault::none;
  int openCalls = 0;
  std::map<int, OpenFault> openFaultsAt;  // absolute openChannel call numbers
};

World& world();

// Counts one platform call of `kind`, logs "kind argument" and tells whether the call is to fail.
// Caller holds the mutex.
bool beginCall(World& w, const std::string& kind, const std::string& argument);

void recordError(World& w, const std::string& what);

// True when an interface in the current list has this path.
bool isPlugged(const World& w, const std::u16string& path);

// The board's reply to `request`, applying its state change. Caller holds the mutex.
Report answer(Board& board, const Report& request);

std::string hex(std::uintptr_t value);

}  // namespace mirdane::sim::detail
