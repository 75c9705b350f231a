// A small file of the user's, kept open and locked for one change at a time, so processes sharing
// it take turns: the simulated library's state file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirdane::sim {

#if defined(_WIN32)
using FilePath = std::wstring;
#else
using FilePath = std::string;
#endif

class LockedFile {
 public:
  // Opens the file, creating it empty (readable and writable by this user only) when it does not
  // exist, without locking it. Nothing when it cannot be opened, or is not an ordinary file (a
  // directory, a device, a FIFO, a symbolic link), or, on POSIX systems, belongs to another user.
  static std::optional<LockedFile> open(const FilePath& path);

  LockedFile(LockedFile&& other) noexcept;
  LockedFile& operator=(LockedFile&&) = delete;
  LockedFile(const LockedFile&) = delete;
  ~LockedFile();  // unlocks and closes

  // Waits until this process holds the file's lock; false when it cannot be had. One thread at a
  // time: the lock keeps other processes out, not this one's other threads.
  bool lock();
  void unlock();

  // Whether `path` still names this very file, as opening it now would find it (not through a
  // link, an ordinary file, this user's) and, on POSIX systems, this process is the one that opened
  // it (a child made by fork() shares the parent's lock, so it must open the file again). Another
  // program may have removed the file or put another in its place.
  bool isAt(const FilePath& path) const;
  // True in a child made by fork() since the file was opened: the lock it would take is its
  // parent's, so it must neither lock nor unlock this one, only close it and open its own.
  bool inherited() const;

  // Its whole content, valid until the next read(); nothing when it cannot be read or holds more
  // than `mostBytes`.
  std::optional<std::string_view> read(std::size_t mostBytes);
  // Makes `text` its whole content; false when that failed. The lock is held and read() was called
  // under it: the file is cut only when it was longer than `text`.
  bool replace(std::string_view text);

 private:
  explicit LockedFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  // a file descriptor, or a Windows HANDLE
  std::uint64_t device_ = 0;
  std::uint64_t identity_ = 0;  // the inode, or the file index on Windows
  unsigned forks_ = 0;          // the process's forks when it was opened
  std::size_t size_ = 0;        // as the last read() found it
  std::string buffer_;          // read()'s, kept from one read to the next
};

}  // namespace mirdane::sim
