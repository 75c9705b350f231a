// Channels: a board's interface path opened as a file, carrying one report per write or read.
// The handle is opened for overlapped I/O so that every wait is bounded and a board that never
// answers cannot hold the caller forever.
#include <windows.h>

#include <climits>

#include "platform/platform.h"

namespace mirdane::platform {

namespace {

// One input report: the report ID and 64 data bytes.
constexpr DWORD kScratchBytes = 65;
// Stops the drain even if a device kept reports coming as fast as they are read.
constexpr int kMostReportsDropped = 64;

HANDLE asHandle(Channel channel) { return static_cast<HANDLE>(channel); }

// A manual-reset event for one call's overlapped operations, closed when the call ends.
class IoEvent {
 public:
  IoEvent() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~IoEvent() {
    if (event_ != nullptr) CloseHandle(event_);
  }
  IoEvent(const IoEvent&) = delete;
  IoEvent& operator=(const IoEvent&) = delete;

  HANDLE get() const { return event_; }

 private:
  HANDLE event_;
};

// Cancels an operation still pending and waits until it has really ended: the buffer and the
// OVERLAPPED record must outlive it. True when it completed successfully all the same, just as
// the wait ran out. The wait for the completion is not bounded: a driver must complete a cancelled
// operation, and the call stays here until it does.
bool cancelAndSettle(HANDLE file, OVERLAPPED& overlapped) {
  DWORD transferred = 0;
  CancelIoEx(file, &overlapped);
  return GetOverlappedResult(file, &overlapped, &transferred, TRUE) != FALSE;
}

// Finishes an operation that ReadFile or WriteFile has just started. True when it completed
// successfully within `waitMilliseconds`.
bool settle(HANDLE file, BOOL started, OVERLAPPED& overlapped, DWORD waitMilliseconds) {
  if (started) return true;
  if (GetLastError() != ERROR_IO_PENDING) return false;
  if (WaitForSingleObject(overlapped.hEvent, waitMilliseconds) != WAIT_OBJECT_0) {
    return cancelAndSettle(file, overlapped);
  }
  DWORD transferred = 0;
  return GetOverlappedResult(file, &overlapped, &transferred, FALSE) != FALSE;
}

}  // namespace

OpenedChannel openChannel(const char16_t* path) noexcept {
  const HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(path), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
  const bool lastErrorClear = GetLastError() == 0;
  return OpenedChannel{file, lastErrorClear};
}

void closeChannel(Channel channel) noexcept { CloseHandle(asHandle(channel)); }

namespace {

// Starts one overlapped WriteFile or ReadFile of `bytes` bytes and waits for it at most
// `waitMilliseconds`.
template <typename Start>
bool transfer(Channel channel, std::size_t bytes, std::uint32_t waitMilliseconds, Start start) {
  if (bytes > ULONG_MAX) return false;
  IoEvent event;
  if (event.get() == nullptr) return false;
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  const HANDLE file = asHandle(channel);
  const BOOL started = start(file, static_cast<DWORD>(bytes), overlapped);
  return settle(file, started, overlapped, waitMilliseconds);
}

}  // namespace

bool writeReport(Channel channel, const std::uint8_t* report, std::size_t bytes,
                 std::uint32_t waitMilliseconds) noexcept {
  return transfer(channel, bytes, waitMilliseconds,
                  [report](HANDLE file, DWORD size, OVERLAPPED& overlapped) {
                    return WriteFile(file, report, size, nullptr, &overlapped);
                  });
}

bool readReport(Channel channel, std::uint8_t* report, std::size_t bytes,
                std::uint32_t waitMilliseconds) noexcept {
  return transfer(channel, bytes, waitMilliseconds,
                  [report](HANDLE file, DWORD size, OVERLAPPED& overlapped) {
                    return ReadFile(file, report, size, nullptr, &overlapped);
                  });
}

void discardPendingReports(Channel channel) noexcept {
  IoEvent event;
  if (event.get() == nullptr) return;
  const HANDLE file = asHandle(channel);
  std::uint8_t scratch[kScratchBytes];
  // Reads that complete at once take a report already queued; the first that would wait means
  // the queue is empty, and it is cancelled before the scratch buffer goes away.
  for (int dropped = 0; dropped < kMostReportsDropped; ++dropped) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    if (ReadFile(file, scratch, kScratchBytes, nullptr, &overlapped)) continue;
    if (GetLastError() != ERROR_IO_PENDING) return;
    if (WaitForSingleObject(event.get(), 0) != WAIT_OBJECT_0) {
      // A report that arrived just now was read all the same: dropped, and the drain goes on.
      if (cancelAndSettle(file, overlapped)) continue;
      return;
    }
    DWORD transferred = 0;
    if (!GetOverlappedResult(file, &overlapped, &transferred, FALSE)) return;
  }
}

}  // namespace mirdane::platform
