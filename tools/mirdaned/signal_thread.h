// The stop and reload signals on POSIX systems, taken by a thread of their own with sigwait()
// rather than by a handler that interrupts whichever thread they land on. Made first in the
// daemon, before any other thread: it blocks the signals in the thread that makes it, and every
// thread made after inherits that. start() begins the waiting; a signal sent before it waits for
// it, never lost. Each signal is handed to `onSignal` on the io context, one at a time.
#pragma once

#include <signal.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <initializer_list>
#include <thread>

namespace mirdane::daemon {

class SignalThread {
 public:
  explicit SignalThread(std::initializer_list<int> signals);
  ~SignalThread();  // stop()
  SignalThread(const SignalThread&) = delete;
  SignalThread& operator=(const SignalThread&) = delete;

  void start(boost::asio::io_context& io, std::function<void(int)> onSignal);
  // Ends the waiting; call before the io context goes away. Safe to call more than once.
  void stop();

 private:
  sigset_t signals_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

}  // namespace mirdane::daemon
