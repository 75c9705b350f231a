#include "service_notify.h"

#include <cstdint>

#include "log_line.h"
#if MIRDANED_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace mirdane::daemon {
namespace {

// One notification; a daemon not started by a service manager has no socket to send it to, and a
// failed send costs nothing but that message.
void notify(const std::string& message) {
#if MIRDANED_SYSTEMD
  sd_notify(0, message.c_str());
#else
  (void)message;
#endif
}

// STATUS= is one line.
std::string statusLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return "STATUS=" + text;
}

}  // namespace

ServiceNotifier::ServiceNotifier(boost::asio::io_context& io, const BoardService& service)
    : timer_(io), service_(service) {
#if MIRDANED_SYSTEMD
  // Only for this process: WATCHDOG_PID, when set, names the one systemd watches.
  std::uint64_t microseconds = 0;
  if (sd_watchdog_enabled(0, &microseconds) > 0) {
    interval_ = std::chrono::microseconds(microseconds);
  }
#endif
}

void ServiceNotifier::ready(const std::string& status) {
  notify("READY=1\n" + statusLine(status));
  if (interval_.count() > 0 && !pinging_) {
    pinging_ = true;
    notify("WATCHDOG=1");
    awaitPing();
  }
}

void ServiceNotifier::stopping(const std::string& status) {
  pinging_ = false;
  timer_.cancel();
  notify("STOPPING=1\n" + statusLine(status));
}

void ServiceNotifier::awaitPing() {
  timer_.expires_after(interval_ / 2);
  timer_.async_wait([this](const boost::system::error_code& error) {
    if (error || !pinging_) return;
    std::string stuck;
    for (const BoardAddress& board : service_.stuckBoards()) {
      stuck += (stuck.empty() ? "board " : ", board ") + common::addressText(board);
    }
    if (!stuck.empty()) {
      stuck += ": no progress for " + std::to_string(kWorkerStuckAfter.count()) +
               " s (a call to the library that does not return)";
    }
    if (stuck.empty()) {
      notify("WATCHDOG=1");
      if (!wasStuck_.empty()) logLine(Severity::info, "progress again: the watchdog is pinged");
    } else if (stuck != wasStuck_) {
      logLine(
          Severity::error,
          stuck + ": the watchdog is no longer pinged, so the service manager restarts mirdaned");
      notify(statusLine(stuck));
    }
    wasStuck_ = stuck;
    awaitPing();
  });
}

}  // namespace mirdane::daemon
