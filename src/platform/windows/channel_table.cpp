#include "platform/windows/channel_table.h"

#include <cstdint>

namespace mirdane::platform {

namespace {

// Zero-filled at load: every entry free.
ChannelState gChannels[kMostOpenChannels];

// Where the search for `file` starts; handle values are multiples of four.
int firstEntryFor(HANDLE file) {
  return static_cast<int>((reinterpret_cast<std::uintptr_t>(file) >> 2) % kMostOpenChannels);
}

// Every entry once, starting at the one `file` hashes to. Entries are freed in any order, so a
// search cannot stop at a free one.
template <typename Visit>
ChannelState* search(HANDLE file, Visit visit) {
  const int first = firstEntryFor(file);
  for (int step = 0; step < kMostOpenChannels; ++step) {
    ChannelState& state = gChannels[(first + step) % kMostOpenChannels];
    if (visit(state)) return &state;
  }
  return nullptr;
}

}  // namespace

bool claimChannelState(HANDLE file) {
  ChannelState* const state = search(file, [file](ChannelState& entry) {
    HANDLE free = nullptr;
    return entry.file.compare_exchange_strong(free, file, std::memory_order_acq_rel);
  });
  if (state == nullptr) return false;
  state->readEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  state->writeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  state->readPending = false;
  if (state->readEvent == nullptr || state->writeEvent == nullptr) {
    releaseChannelState(*state);
    return false;
  }
  return true;
}

ChannelState* channelState(HANDLE file) {
  // nullptr marks a free entry, so it is never a channel's.
  if (file == nullptr) return nullptr;
  return search(file, [file](const ChannelState& entry) {
    return entry.file.load(std::memory_order_acquire) == file;
  });
}

void releaseChannelState(ChannelState& state) {
  if (state.readEvent != nullptr) CloseHandle(state.readEvent);
  if (state.writeEvent != nullptr) CloseHandle(state.writeEvent);
  state.readEvent = nullptr;
  state.writeEvent = nullptr;
  state.readPending = false;
  state.file.store(nullptr, std::memory_order_release);
}

}  // namespace mirdane::platform
