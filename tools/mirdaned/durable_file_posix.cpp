// Durable files on POSIX: open(2) with O_CLOEXEC (a child the daemon starts gets none of them),
// fsync(2) on the file and then on its directory, so that a rename is on the disk too.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "durable_file.h"

namespace mirdane::daemon {

namespace {

// The state file holds no secret, and a person looking into a lost state may read it; the
// directory (0750) decides who reaches it.
constexpr mode_t kStateFileMode = 0644;
// The audit trail names clients' addresses: the owner and its group only.
constexpr mode_t kAppendFileMode = 0640;
constexpr mode_t kDirectoryMode = 0750;

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
  throw std::runtime_error("cannot " + what + " " + path + ": " +
                           std::system_category().message(error));
}

void writeAll(int fd, const std::string& data, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t wrote = ::write(fd, data.data() + done, data.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      fail("write", path, errno);
    }
    done += static_cast<std::size_t>(wrote);
  }
}

void syncFile(int fd, const std::string& path) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) fail("sync", path, errno);
  }
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a rename in `directory` durable. Some file systems cannot sync a directory (EINVAL):
// there the rename is as durable as they make it.
void syncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("open the directory", directory, errno);
  int error = 0;
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    if (errno != EINVAL) error = errno;
    break;
  }
  ::close(fd);
  if (error != 0) fail("sync the directory", directory, error);
}

}  // namespace

void writeFileAtomically(const std::string& path, const std::string& content) {
  static std::atomic<unsigned> counter{0};
  std::string temporary;
  int fd = -1;
  // Unique in this process by the counter, among processes by the PID; a name a dead process
  // left behind is skipped.
  for (int attempt = 0; fd < 0; ++attempt) {
    temporary = path + kTemporarySuffix + std::to_string(::getpid()) + "-" +
                std::to_string(counter.fetch_add(1));
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kStateFileMode);
    if (fd < 0 && (errno != EEXIST || attempt == 100)) fail("write", path, errno);
  }
  try {
    writeAll(fd, content, path);
    syncFile(fd, path);
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    fail("write", path, error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    fail("write", path, error);
  }
  syncDirectory(directoryOf(path));
}

void renameDurably(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) fail("rename " + from + " to", to, errno);
  syncDirectory(directoryOf(to));
}

void makeStateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), kDirectoryMode) == 0 || errno == EEXIST) {
    struct stat about {};
    if (::stat(path.c_str(), &about) != 0) fail("make the directory", path, errno);
    if (!S_ISDIR(about.st_mode)) fail("make the directory", path, ENOTDIR);
    return;
  }
  fail("make the directory", path, errno);
}

AppendFile::AppendFile(const std::string& path) : path_(path), handle_(-1) {
  const int fd =
      ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kAppendFileMode);
  if (fd < 0) fail("open", path, errno);
  struct stat about {};
  const int error = ::fstat(fd, &about) != 0 ? errno : S_ISREG(about.st_mode) ? 0 : EINVAL;
  if (error != 0) {
    ::close(fd);
    fail("open", path, error);
  }
  size_ = static_cast<std::uint64_t>(about.st_size);
  if (size_ > 0 && ::pread(fd, &last_, 1, about.st_size - 1) != 1) {
    const int readError = errno;
    ::close(fd);
    fail("read", path, readError);
  }
  handle_ = fd;
}

AppendFile::~AppendFile() { ::close(static_cast<int>(handle_)); }

void AppendFile::append(const std::string& data) {
  if (data.empty()) return;
  writeAll(static_cast<int>(handle_), data, path_);
  size_ += data.size();
  last_ = data.back();
}

void AppendFile::sync() { syncFile(static_cast<int>(handle_), path_); }

}  // namespace mirdane::daemon
