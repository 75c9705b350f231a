// LockedFile on POSIX systems: open(2) without following a symbolic link, flock(2).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/sim/locked_file.h"

namespace mirdane::sim {

namespace {

int descriptor(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

std::optional<LockedFile> LockedFile::open(const FilePath& path) {
  // O_NONBLOCK: a FIFO or a device planted at the path must not hang the open; it is refused below.
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK,
             S_IRUSR | S_IWUSR);
  if (fd < 0) return std::nullopt;
  struct stat about {};
  bool usable = fstat(fd, &about) == 0 && S_ISREG(about.st_mode) && about.st_uid == geteuid();
  while (usable && flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) usable = false;
  }
  if (!usable) {
    ::close(fd);
    return std::nullopt;
  }
  return LockedFile(fd);
}

LockedFile::LockedFile(LockedFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

LockedFile::~LockedFile() {
  if (handle_ >= 0) ::close(descriptor(handle_));  // closing the only descriptor unlocks
}

std::optional<std::string> LockedFile::read(std::size_t mostBytes) {
  std::string text;
  char chunk[1024];
  while (true) {
    const ssize_t got =
        pread(descriptor(handle_), chunk, sizeof chunk, static_cast<off_t>(text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(chunk, static_cast<std::size_t>(got));
    if (text.size() > mostBytes) return std::nullopt;
  }
}

bool LockedFile::replace(const std::string& text) {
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
  return ftruncate(descriptor(handle_), static_cast<off_t>(text.size())) == 0;
}

}  // namespace mirdane::sim
