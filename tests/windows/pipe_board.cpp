/*
 * Runs a simulated board on one acceptor thread plus one thread for each connection it serves. The
 * acceptor waits for a client on a pipe instance, creates the next instance, hands the connected
 * one to a new thread and moves on. That thread reads requests, records them, applies them to the
 * shared states and writes the replies. Recorded data and states are guarded by lock_, the thread
 * list by threadsLock_. Every blocking wait on these threads also watches stopEvent_, so unplug()
 * can end them all and join them.
 */
#include "pipe_board.h"

#include <algorithm>

namespace pipe_board {

namespace {

constexpr DWORD kPipeBufferBytes = 4096;

// A manual-reset event closed at scope end.
struct Event {
  // Manual reset suits overlapped I/O: starting an operation clears the event, and it stays
  // signalled after completion, so the result can still be read after the wait.
  HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~Event() { CloseHandle(handle); }
};

// Waits for an overlapped operation on `file` or for `stop`. False when stopped (the operation is
// cancelled and settled first) or when the operation failed.
bool awaitOperation(HANDLE file, OVERLAPPED& overlapped, HANDLE stop, DWORD& transferred) {
  // The operation comes first because the lowest signalled index wins: if it finishes at the same
  // moment as the stop, it counts as finished. Callers that care about the stop check it again
  // themselves.
  const HANDLE waits[2] = {overlapped.hEvent, stop};
  if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
    CancelIoEx(file, &overlapped);
    // Waiting here is essential: the system may still write to the OVERLAPPED, and to a read's
    // buffer, until the cancelled operation has settled, and both belong to the caller's stack
    // frame or locals.
    GetOverlappedResult(file, &overlapped, &transferred, TRUE);
    return false;
  }
  return GetOverlappedResult(file, &overlapped, &transferred, FALSE) != FALSE;
}

}  // namespace

PipeBoard::PipeBoard(std::uint8_t outputCount)
    : outputCount_(outputCount), stopEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  // The process id separates test processes running side by side; the counter separates boards
  // within one process.
  static std::atomic<int> nextBoard{0};
  path_ = L"\\\\.\\pipe\\mirdane-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
          std::to_wstring(nextBoard++);
  // The first instance exists before the constructor returns: the board is plugged in.
  const HANDLE first = createInstance();
  // Started in the constructor body, when all members are initialised, because the thread uses
  // them through this. It owns the instance it is waiting on until a connection thread takes that
  // over.
  acceptor_ = std::thread([this, first] {
    HANDLE instance = first;
    Event connected;
    while (instance != INVALID_HANDLE_VALUE) {
      OVERLAPPED overlapped{};
      overlapped.hEvent = connected.handle;
      DWORD unused = 0;
      bool isConnected = ConnectNamedPipe(instance, &overlapped) != FALSE;
      DWORD error = 0;
      if (!isConnected) {
        error = GetLastError();
        // The client opened the pipe between the creation of the instance and this call.
        // ConnectNamedPipe reports that as a failure, although the connection is good.
        if (error == ERROR_PIPE_CONNECTED) {
          isConnected = true;
        } else if (error == ERROR_IO_PENDING) {
          if (WaitForSingleObject(stopEvent_, 0) == WAIT_OBJECT_0) {
            CancelIoEx(instance, &overlapped);
            GetOverlappedResult(instance, &overlapped, &unused, TRUE);
            break;
          }
          isConnected = awaitOperation(instance, overlapped, stopEvent_, unused);
          if (!isConnected) error = GetLastError();
        }
      }
      // Catches a stop that came together with a connection, so no new thread is started once the
      // board is being unplugged.
      if (WaitForSingleObject(stopEvent_, 0) == WAIT_OBJECT_0) break;
      if (!isConnected) {
        // ERROR_NO_DATA: a client opened this instance and closed it again before it was
        // served. That still counts as a connection, and as one the client closed.
        if (error == ERROR_NO_DATA) {
          const std::lock_guard<std::mutex> hold(lock_);
          closed_.push_back(connections_++);
        }
        // An instance must be disconnected before it can listen again; the loop then reuses the
        // same handle.
        DisconnectNamedPipe(instance);
        continue;
      }
      int connection = 0;
      {
        const std::lock_guard<std::mutex> hold(lock_);
        connection = connections_++;
      }
      // The next instance exists before this connection is answered, so a client that opens the
      // pipe again after a reply always finds one listening.
      const HANDLE next = createInstance();
      {
        const std::lock_guard<std::mutex> hold(threadsLock_);
        connectionThreads_.emplace_back(
            [this, instance, connection] { serveConnection(instance, connection); });
      }
      instance = next;
    }
    // Closes the instance that was still listening at the stop. Instances handed to connection
    // threads are closed there.
    if (instance != INVALID_HANDLE_VALUE) CloseHandle(instance);
  });
}

// The threads wait on stopEvent_, so they have to be joined before it is closed.
PipeBoard::~PipeBoard() {
  unplug();
  CloseHandle(stopEvent_);
}

HANDLE PipeBoard::createInstance() const {
  return CreateNamedPipeW(path_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                          PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0, nullptr);
}

// A second call returns at once, so the destructor may follow an explicit unplug. The flag is a
// plain bool, so calls must not overlap.
void PipeBoard::unplug() {
  if (stopped_) return;
  stopped_ = true;
  SetEvent(stopEvent_);
  // Only the acceptor adds connection threads, so once it has ended the list is final and no
  // thread can be missed.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    const std::lock_guard<std::mutex> hold(threadsLock_);
    threads.swap(connectionThreads_);
  }
  for (auto& thread : threads) thread.join();
}

// Owns the instance and closes it on the way out. One request is handled at a time, so a delayed
// reply also holds back the next read on this connection.
void PipeBoard::serveConnection(HANDLE instance, int connection) {
  Event done;
  std::vector<std::uint8_t> buffer(kPipeBufferBytes);
  for (;;) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = done.handle;
    DWORD got = 0;
    const BOOL read = ReadFile(instance, buffer.data(), kPipeBufferBytes, nullptr, &overlapped);
    if (!read && GetLastError() != ERROR_IO_PENDING) {
      const std::lock_guard<std::mutex> hold(lock_);
      closed_.push_back(connection);
      break;
    }
    if (!awaitOperation(instance, overlapped, stopEvent_, got)) {
      // The wait also fails when the board is stopped; only a failure without a stop is noted as
      // the client closing.
      if (WaitForSingleObject(stopEvent_, 0) != WAIT_OBJECT_0) {
        const std::lock_guard<std::mutex> hold(lock_);
        closed_.push_back(connection);
      }
      break;
    }
    std::vector<std::uint8_t> request(buffer.begin(), buffer.begin() + got);
    {
      const std::lock_guard<std::mutex> hold(lock_);
      requests_.push_back(Request{connection, request});
    }
    // The request is already recorded, so tests can still see what a silent board was sent.
    if (silent_) continue;

    // The board acts on the request at once; only its reply is held back.
    const Report reply = replyTo(request);
    // Taking the delay and clearing it in one step gives it to exactly one reply, even with
    // several connections. The wait on stopEvent_ lets unplug() cut it short.
    const DWORD delay = nextReplyDelay_.exchange(0);
    if (delay != 0 && WaitForSingleObject(stopEvent_, delay) == WAIT_OBJECT_0) break;
    OVERLAPPED writing{};
    writing.hEvent = done.handle;
    DWORD sent = 0;
    const BOOL wrote =
        WriteFile(instance, reply.data(), static_cast<DWORD>(reply.size()), nullptr, &writing);
    // A failed write does not end the loop: the next read fails too if the client has gone, and
    // that is where the closing is recorded.
    if (!wrote && GetLastError() != ERROR_IO_PENDING) continue;
    if (!awaitOperation(instance, writing, stopEvent_, sent)) continue;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      ++replies_;
    }
  }
  DisconnectNamedPipe(instance);
  CloseHandle(instance);
}

Report PipeBoard::replyTo(const std::vector<std::uint8_t>& request) {
  Report reply{};
  // Too short to hold a command and its argument byte: the reply is all zeros.
  if (request.size() < 3) return reply;
  const std::lock_guard<std::mutex> hold(lock_);
  reply[1] = request[1];
  switch (request[1]) {
    case 0x31:
      reply[2] = outputCount_;
      std::copy(states_.begin(), states_.end(), reply.begin() + 3);
      break;
    case 0x32:
      reply[2] = writeStatus_;
      if (writeStatus_ == 0) {
        // The count is limited to the nine states, and the loop also stops at the end of the
        // request. Bytes 00 32 02 01 00 set the first state to 1 and the second to 0.
        const std::size_t count = std::min<std::size_t>(request[2], states_.size());
        for (std::size_t k = 0; k < count && 3 + k < request.size(); ++k) {
          states_[k] = request[3 + k];
        }
      }
      break;
    case 0x33:
      reply[2] = writeStatus_;
      // Byte 2 is a zero-based index and byte 3 the new value: 00 33 04 01 sets the fifth state to
      // 1.
      if (writeStatus_ == 0 && request[2] < states_.size() && request.size() > 3) {
        states_[request[2]] = request[3];
      }
      break;
    default:
      reply[2] = 0xEE;
      break;
  }
  // The board's own serial number in a byte the library never reads: tells replies apart.
  reply[kReportBytes - 1] = static_cast<std::uint8_t>(replies_ + 1);
  return reply;
}

void PipeBoard::setStates(const std::array<std::uint8_t, 9>& states) {
  const std::lock_guard<std::mutex> hold(lock_);
  states_ = states;
}

std::vector<Request> PipeBoard::requests() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

int PipeBoard::connectionCount() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return connections_;
}

std::vector<int> PipeBoard::closedConnections() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return closed_;
}

int PipeBoard::repliesSent() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return replies_;
}

// The condition is tested before the deadline, so it runs at least once even with 0 milliseconds.
// lock_ is not held here, which is why the condition can call the accessors that take it.
bool PipeBoard::waitFor(const std::function<bool()>& condition, DWORD milliseconds) const {
  const ULONGLONG deadline = GetTickCount64() + milliseconds;
  for (;;) {
    if (condition()) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(5);
  }
}

}  // namespace pipe_board
