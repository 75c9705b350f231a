// The state each open channel carries beside its file handle. The handle itself is what the core
// stores and hands to the host, so the state is found by the handle's value in a fixed table.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

namespace mirdane::platform {

// One input report: the report ID and 64 data bytes.
constexpr DWORD kChannelReportBytes = 65;

// Channels open at once, at most. The core holds one per board slot and one probe at a time.
constexpr int kMostOpenChannels = 32;

struct ChannelState {
  // The channel's file handle; nullptr while the entry is free.
  std::atomic<HANDLE> file;
  // Manual-reset events, one for the channel's read and one for its write, made at open.
  HANDLE readEvent;
  HANDLE writeEvent;
  // The channel's read: while readPending it is under way into `received`.
  OVERLAPPED reading;
  bool readPending;
  std::uint8_t received[kChannelReportBytes];
};

// Takes a free entry for `file` and makes its events. False when every entry is taken or an
// event could not be made; nothing is held then.
bool claimChannelState(HANDLE file);

// The entry of an open channel; nullptr for a handle that has none.
ChannelState* channelState(HANDLE file);

// Closes the entry's events and frees it. Its read must have ended.
void releaseChannelState(ChannelState& state);

}  // namespace mirdane::platform
