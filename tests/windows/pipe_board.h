// A simulated relay board behind a message-mode named pipe. Each open of the pipe is one
// connection; every request is recorded with the connection it came on, and every connection the
// client closed is noted. The board answers as a real one does, and can be told to stay silent,
// to answer late, or to refuse.
#pragma once

#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pipe_board {

// Written out here on purpose, not taken from the library's board_report.h: the board checks the
// library's reports against an independent reading of the protocol.
constexpr std::size_t kReportBytes = 65;
using Report = std::array<std::uint8_t, kReportBytes>;

struct Request {
  int connection;  // 0 for the first open of the pipe, 1 for the next, ...
  std::vector<std::uint8_t> bytes;
};

class PipeBoard {
 public:
  // `outputCount` is what the board reports in byte 2 of its reply to command 0x31.
  explicit PipeBoard(std::uint8_t outputCount);
  ~PipeBoard();
  PipeBoard(const PipeBoard&) = delete;
  PipeBoard& operator=(const PipeBoard&) = delete;

  // \\.\pipe\mirdane-test-<process>-<n>, unique per board.
  const std::wstring& path() const { return path_; }

  // The board goes away: every pipe instance is closed and no new open succeeds.
  void unplug();

  // Read requests but answer none.
  void setSilent(bool silent) { silent_ = silent; }
  // Hold the next reply back this long. The board acts on the request and builds the reply when
  // it arrives; the requests after it are read once the reply has gone.
  void delayNextReply(DWORD milliseconds) { nextReplyDelay_ = milliseconds; }
  // The status byte of write-one and write-all replies (0 accepts).
  void setWriteStatus(std::uint8_t status) { writeStatus_ = status; }
  // The state bytes the board reports from byte 3 on.
  void setStates(const std::array<std::uint8_t, 9>& states);

  std::vector<Request> requests() const;
  int connectionCount() const;
  // Connections the client has closed, in the order the board saw them close.
  std::vector<int> closedConnections() const;
  int repliesSent() const;

  // Polls `condition` for up to `milliseconds`; the board's accessors may be used inside it.
  bool waitFor(const std::function<bool()>& condition, DWORD milliseconds = 2000) const;

 private:
  void acceptLoop();
  void serveConnection(HANDLE instance, int connection);
  Report replyTo(const std::vector<std::uint8_t>& request);
  HANDLE createInstance() const;

  std::wstring path_;
  std::uint8_t outputCount_;
  HANDLE stopEvent_;
  std::atomic<bool> silent_{false};
  std::atomic<DWORD> nextReplyDelay_{0};
  std::atomic<std::uint8_t> writeStatus_{0};

  mutable std::mutex lock_;
  std::array<std::uint8_t, 9> states_{};
  std::vector<Request> requests_;
  std::vector<int> closed_;
  int connections_ = 0;
  int replies_ = 0;

  std::mutex threadsLock_;
  std::vector<std::thread> connectionThreads_;
  std::thread acceptor_;
  bool stopped_ = false;
};

}  // namespace pipe_board
