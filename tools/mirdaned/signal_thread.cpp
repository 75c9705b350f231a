/*
 * Blocks a set of signals and runs a thread that takes them with sigwait() and posts them to the
 * io context. stop() raises a flag, then signals that thread so its wait returns.
 */
#include "signal_thread.h"

#include <pthread.h>

#include <boost/asio/post.hpp>

namespace mirdane::daemon {

SignalThread::SignalThread(std::initializer_list<int> signals) {
  sigemptyset(&signals_);
  for (const int signal : signals) sigaddset(&signals_, signal);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
}

SignalThread::~SignalThread() { stop(); }

void SignalThread::start(boost::asio::io_context& io, std::function<void(int)> onSignal) {
  thread_ = std::thread([this, &io, onSignal = std::move(onSignal)] {
    for (;;) {
      int signal = 0;
      if (sigwait(&signals_, &signal) != 0) continue;
      // The signal that ends the thread is not passed on.
      if (stopping_.load()) return;
      boost::asio::post(io, [onSignal, signal] { onSignal(signal); });
    }
  });
}

void SignalThread::stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  // Any signal of the set wakes the wait, which then sees it is to end.
  int first = 0;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&signals_, signal) == 1) {
      first = signal;
      break;
    }
  }
  // Sent after the flag is set, or the thread could wait again and join() would hang.
  pthread_kill(thread_.native_handle(), first);
  thread_.join();
}

}  // namespace mirdane::daemon
