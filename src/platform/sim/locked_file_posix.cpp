// LockedFile on POSIX systems: open(2) without following a symbolic link, flock(2), and lstat(2)
// of the path to tell whether it still names the open file.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/sim/locked_file.h"

namespace mirdane::sim {

namespace {

int descriptor(std::intptr_t handle) { return static_cast<int>(handle); }

// Counts the forks this process's children were made by, in the child: a descriptor it inherited
// shares its parent's lock.
std::atomic<unsigned> gForks{0};

unsigned forks() {
  static const bool counting = [] {
    pthread_atfork(nullptr, nullptr, [] { gForks.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)counting;
  return gForks.load(std::memory_order_relaxed);
}

bool usable(const struct stat& about) {
  return S_ISREG(about.st_mode) && about.st_uid == geteuid();
}

}  // namespace

std::optional<LockedFile> LockedFile::open(const FilePath& path) {
  const unsigned forksNow = forks();
  // O_NONBLOCK: a FIFO or a device planted at the path must not hang the open; it is refused below.
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK,
             S_IRUSR | S_IWUSR);
  if (fd < 0) return std::nullopt;
  struct stat about {};
  if (fstat(fd, &about) != 0 || !usable(about)) {
    ::close(fd);
    return std::nullopt;
  }
  LockedFile file(fd);
  file.device_ = static_cast<std::uint64_t>(about.st_dev);
  file.identity_ = static_cast<std::uint64_t>(about.st_ino);
  file.forks_ = forksNow;
  return file;
}

LockedFile::LockedFile(LockedFile&& other) noexcept
    : handle_(other.handle_),
      device_(other.device_),
      identity_(other.identity_),
      forks_(other.forks_),
      size_(other.size_),
      buffer_(std::move(other.buffer_)) {
  other.handle_ = -1;
}

LockedFile::~LockedFile() {
  if (handle_ >= 0) ::close(descriptor(handle_));  // closing the only descriptor unlocks
}

bool LockedFile::lock() {
  while (flock(descriptor(handle_), LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void LockedFile::unlock() { flock(descriptor(handle_), LOCK_UN); }

bool LockedFile::inherited() const { return forks() != forks_; }

bool LockedFile::isAt(const FilePath& path) const {
  struct stat about {};
  return forks() == forks_ && lstat(path.c_str(), &about) == 0 && usable(about) &&
         static_cast<std::uint64_t>(about.st_dev) == device_ &&
         static_cast<std::uint64_t>(about.st_ino) == identity_;
}

std::optional<std::string_view> LockedFile::read(std::size_t mostBytes) {
  // Reading an ordinary file returns less than asked only at its end (or on a signal that ends the
  // process), so one read does while the file is smaller than the buffer. The buffer grows, up to
  // one byte more than may be read, to see a file that is too long.
  std::size_t done = 0;
  while (true) {
    if (done == buffer_.size()) {
      if (buffer_.size() > mostBytes) return std::nullopt;
      buffer_.resize(std::min(std::max<std::size_t>(buffer_.size() * 2, 4096), mostBytes + 1));
    }
    const ssize_t got = pread(descriptor(handle_), buffer_.data() + done, buffer_.size() - done,
                              static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    done += static_cast<std::size_t>(got);
    if (got == 0 || done < buffer_.size()) break;
  }
  if (done > mostBytes) return std::nullopt;
  size_ = done;
  return std::string_view(buffer_.data(), done);
}

bool LockedFile::replace(std::string_view text) {
  // The new text first, then the old tail cut off: a process that dies in between leaves the new
  // text whole, followed by part of the old.
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = pwrite(descriptor(handle_), text.data() + done, text.size() - done,
                               static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  if (text.size() < size_ && ftruncate(descriptor(handle_), static_cast<off_t>(text.size())) != 0) {
    return false;
  }
  size_ = text.size();
  return true;
}

}  // namespace mirdane::sim
