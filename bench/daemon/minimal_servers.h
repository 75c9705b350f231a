// The least a server on the daemon's libraries costs, as baselines for its figures in the same
// run: each serves on a loopback port the system picks, from one thread of this program.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace mirdane::bench {

// Every request answered 200 with the same body, keep-alive.
class MinimalServer {
 public:
  explicit MinimalServer(std::string body);
  ~MinimalServer();
  MinimalServer(const MinimalServer&) = delete;
  MinimalServer& operator=(const MinimalServer&) = delete;
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An event stream's bare fan-out: GET /api/v1/events is answered with a stream's head and
// `snapshots` copies of `event`; any other request writes `event` to every open stream (one
// buffer, one gather write per stream, queued behind a write in flight) and is then answered
// 200 with `body`. No timers, rules or JSON: what one change to N streams costs at the least.
class MinimalFanoutServer {
 public:
  MinimalFanoutServer(std::string event, std::string body, std::size_t snapshots);
  ~MinimalFanoutServer();
  MinimalFanoutServer(const MinimalFanoutServer&) = delete;
  MinimalFanoutServer& operator=(const MinimalFanoutServer&) = delete;
  int port() const;
  // The CPU time its thread has had, in microseconds (the scheduler's count, as for a daemon).
  double cpuMicroseconds() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirdane::bench
