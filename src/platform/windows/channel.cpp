// Channels: a board's interface path opened as a file, carrying one report per write or read.
// The handle is opened for overlapped I/O so that every wait is bounded and a board that never
// answers cannot hold the caller forever.
//
// An exchange costs no more system calls than a bare write and read: each open channel has its
// own two events, made once at open, and the drain's last read, the one that finds the queue
// empty, is not cancelled but left pending into the channel's own buffer. It is started before
// the request is written, so it is the read that takes the reply.
#include <windows.h>

#include <climits>
#include <cstring>

#include "platform/platform.h"
#include "platform/windows/channel_table.h"

namespace mirdane::platform {

namespace {

HANDLE asHandle(Channel channel) { return static_cast<HANDLE>(channel); }

// Waits at most `waitMilliseconds` for an operation that is pending on `file`; if it has not
// ended by then it is cancelled and its end awaited, since its buffer and OVERLAPPED record must
// outlive it. True when it succeeded, also when it completed just as the wait ran out.
bool settle(HANDLE file, OVERLAPPED& overlapped, DWORD waitMilliseconds, DWORD& transferred) {
  if (WaitForSingleObject(overlapped.hEvent, waitMilliseconds) != WAIT_OBJECT_0) {
    CancelIoEx(file, &overlapped);
  }
  return GetOverlappedResult(file, &overlapped, &transferred, TRUE) != FALSE;
}

// Starts a read of one report into the channel's buffer. True when it completed at once (a
// report was already queued); otherwise `state.readPending` says whether it is under way.
bool startRead(HANDLE file, ChannelState& state) {
  state.reading = OVERLAPPED{};
  state.reading.hEvent = state.readEvent;
  if (ReadFile(file, state.received, kChannelReportBytes, nullptr, &state.reading)) return true;
  state.readPending = GetLastError() == ERROR_IO_PENDING;
  return false;
}

}  // namespace

OpenedChannel openChannel(const char16_t* path) noexcept {
  const HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(path), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
  const bool lastErrorClear = GetLastError() == 0;
  // An open the caller will judge a failure needs no channel state: the caller closes it.
  if (!lastErrorClear || file == INVALID_HANDLE_VALUE || file == nullptr) {
    return OpenedChannel{file, lastErrorClear};
  }
  if (!claimChannelState(file)) {
    CloseHandle(file);
    return OpenedChannel{noChannel(), false};
  }
  return OpenedChannel{file, true};
}

void closeChannel(Channel channel) noexcept {
  const HANDLE file = asHandle(channel);
  if (ChannelState* state = channelState(file)) {
    if (state->readPending) {
      DWORD transferred = 0;
      CancelIoEx(file, &state->reading);
      GetOverlappedResult(file, &state->reading, &transferred, TRUE);
    }
    // Released while the handle is still open, so no new channel can have its value yet.
    releaseChannelState(*state);
  }
  CloseHandle(file);
}

bool writeReport(Channel channel, const std::uint8_t* report, std::size_t bytes,
                 std::uint32_t waitMilliseconds) noexcept {
  const HANDLE file = asHandle(channel);
  ChannelState* const state = channelState(file);
  if (state == nullptr || bytes > ULONG_MAX) return false;
  OVERLAPPED writing{};
  writing.hEvent = state->writeEvent;
  if (WriteFile(file, report, static_cast<DWORD>(bytes), nullptr, &writing)) return true;
  if (GetLastError() != ERROR_IO_PENDING) return false;
  DWORD transferred = 0;
  return settle(file, writing, waitMilliseconds, transferred);
}

bool readReport(Channel channel, std::uint8_t* report, std::size_t bytes,
                std::uint32_t waitMilliseconds) noexcept {
  const HANDLE file = asHandle(channel);
  ChannelState* const state = channelState(file);
  if (state == nullptr) return false;
  DWORD transferred = 0;
  if (!state->readPending) {
    if (!startRead(file, *state)) {
      if (!state->readPending) return false;
    } else if (!GetOverlappedResult(file, &state->reading, &transferred, FALSE)) {
      return false;
    }
  }
  if (state->readPending) {
    state->readPending = false;
    if (!settle(file, state->reading, waitMilliseconds, transferred)) return false;
  }
  std::memcpy(report, state->received, transferred < bytes ? transferred : bytes);
  return true;
}

void discardPendingReports(Channel channel) noexcept {
  const HANDLE file = asHandle(channel);
  ChannelState* const state = channelState(file);
  if (state == nullptr) return;
  // A read left pending by an earlier call (whose write then failed) took whatever came since:
  // drop it if it has ended, keep it if not.
  if (state->readPending) {
    if (WaitForSingleObject(state->readEvent, 0) != WAIT_OBJECT_0) return;
    DWORD transferred = 0;
    GetOverlappedResult(file, &state->reading, &transferred, FALSE);
    state->readPending = false;
  }
  // Reads that complete at once take a report already queued; the first that would wait means
  // the queue is empty, and stays pending to take the next report.
  for (int dropped = 0; dropped < kMostReportsDropped; ++dropped) {
    if (!startRead(file, *state)) return;
  }
}

}  // namespace mirdane::platform
