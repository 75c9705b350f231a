#include "platform/linux/guarded_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/linux/suspect_nodes.h"

namespace mirdane::platform {

struct PendingWrite {
  std::mutex mutex;
  std::condition_variable ended;
  bool finished = false;  // the write has returned
  bool written = false;   // ... with every byte taken
  // A duplicate of the channel's descriptor, so that the channel may close its own meanwhile.
  // The helper closes it when its write returns.
  int fd = -1;
  std::vector<std::uint8_t> report;
  std::thread thread;
  PendingWrite* next = nullptr;  // in the list of writes handed over at close
};

namespace {

std::mutex gHandedOverLock;
PendingWrite* gHandedOver = nullptr;

void runWrite(PendingWrite* job) {
  ssize_t sent = 0;
  do {
    sent = write(job->fd, job->report.data(), job->report.size());
  } while (sent < 0 && errno == EINTR);
  close(job->fd);
  const std::lock_guard<std::mutex> hold(job->mutex);
  job->written = sent == static_cast<ssize_t>(job->report.size());
  job->finished = true;
  job->ended.notify_all();
}

bool hasFinished(PendingWrite& job) {
  const std::lock_guard<std::mutex> hold(job.mutex);
  return job.finished;
}

// Joins and frees a write that has finished (the join waits only for the thread's last steps).
bool reap(PendingWrite* job) {
  job->thread.join();
  const bool written = job->written;
  delete job;
  return written;
}

}  // namespace

void markTimedOut(HidrawChannel& channel) noexcept {
  channel.guarded = true;
  markNodeSuspect(channel.node);
}

bool writeOnHelper(HidrawChannel& channel, const std::uint8_t* report, std::size_t bytes,
                   std::uint32_t waitMilliseconds) noexcept {
  auto* const job = new (std::nothrow) PendingWrite;
  if (job == nullptr) return false;
  try {
    job->report.assign(report, report + bytes);
  } catch (const std::bad_alloc&) {
    delete job;
    return false;
  }
  job->fd = fcntl(channel.fd, F_DUPFD_CLOEXEC, 0);
  if (job->fd < 0) {
    delete job;
    return false;
  }
  try {
    job->thread = std::thread(runWrite, job);
  } catch (const std::system_error&) {
    close(job->fd);
    delete job;
    return false;
  }
  bool finished = false;
  {
    std::unique_lock<std::mutex> hold(job->mutex);
    finished = job->ended.wait_for(hold, std::chrono::milliseconds(waitMilliseconds),
                                   [job] { return job->finished; });
  }
  if (finished) return reap(job);
  channel.stuck = job;
  markTimedOut(channel);
  return false;
}

bool writeStillStuck(HidrawChannel& channel) noexcept {
  if (channel.stuck == nullptr) return false;
  if (!hasFinished(*channel.stuck)) return true;
  reap(channel.stuck);
  channel.stuck = nullptr;
  return false;
}

void handOverStuckWrite(HidrawChannel& channel) noexcept {
  PendingWrite* ended = nullptr;
  {
    const std::lock_guard<std::mutex> hold(gHandedOverLock);
    if (channel.stuck != nullptr) {
      channel.stuck->next = gHandedOver;
      gHandedOver = channel.stuck;
      channel.stuck = nullptr;
    }
    // Moves the writes that have ended to their own list; they are joined outside the lock.
    PendingWrite** link = &gHandedOver;
    while (*link != nullptr) {
      PendingWrite* const job = *link;
      if (hasFinished(*job)) {
        *link = job->next;
        job->next = ended;
        ended = job;
      } else {
        link = &job->next;
      }
    }
  }
  while (ended != nullptr) {
    PendingWrite* const next = ended->next;
    reap(ended);
    ended = next;
  }
}

void joinHandedOverWrites() noexcept {
  PendingWrite* job = nullptr;
  {
    const std::lock_guard<std::mutex> hold(gHandedOverLock);
    job = gHandedOver;
    gHandedOver = nullptr;
  }
  while (job != nullptr) {
    PendingWrite* const next = job->next;
    reap(job);
    job = next;
  }
}

}  // namespace mirdane::platform
