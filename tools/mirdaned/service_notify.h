// What mirdaned tells the service manager (systemd, through the socket $NOTIFY_SOCKET names):
// READY=1 once it listens, WATCHDOG=1 at half the interval $WATCHDOG_USEC asks for while the
// daemon makes progress, STOPPING=1 when its shutdown begins, and a STATUS= line with each. Built
// without libsystemd (Windows, or a Linux build without libsystemd-dev), or started without those
// variables, it tells nothing and the unit runs as Type=exec without a watchdog.
//
// The pings come from a timer on the io loop, and only while no board's worker is stuck
// (BoardService::stuckBoards()): a hung loop or a stuck worker stops them, and systemd restarts
// the daemon once WatchdogSec passes without one.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <string>

#include "board_service.h"

namespace mirdane::daemon {

// Whether this build can tell the service manager anything.
constexpr bool kServiceNotifyBuilt = MIRDANED_SYSTEMD != 0;

class ServiceNotifier {
 public:
  // `service` must outlive the notifier.
  ServiceNotifier(boost::asio::io_context& io, const BoardService& service);
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // READY=1 with `status`; starts the pings when a watchdog was asked for. Call on the io loop's
  // thread (or before it runs).
  void ready(const std::string& status);
  // STOPPING=1 with `status`; ends the pings, so that the timer does not keep the loop running.
  // Call on the io loop's thread.
  void stopping(const std::string& status);

  // The watchdog interval the service manager asked for; zero when none.
  std::chrono::microseconds watchdogInterval() const { return interval_; }

 private:
  void awaitPing();

  boost::asio::steady_timer timer_;
  const BoardService& service_;
  std::chrono::microseconds interval_{0};
  bool pinging_ = false;
  std::string wasStuck_;
};

}  // namespace mirdane::daemon
