// A small file of the user's, opened and locked for one change at a time, so processes sharing it
// take turns: the simulated library's state file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace mirdane::sim {

#if defined(_WIN32)
using FilePath = std::wstring;
#else
using FilePath = std::string;
#endif

class LockedFile {
 public:
  // Opens the file, creating it empty (readable and writable by this user only) when it does not
  // exist, and waits until this process holds its lock. Nothing when it cannot be opened, or is not
  // an ordinary file (a directory, a device, a symbolic link), or, on POSIX systems, belongs to
  // another user.
  static std::optional<LockedFile> open(const FilePath& path);

  LockedFile(LockedFile&& other) noexcept;
  LockedFile& operator=(LockedFile&&) = delete;
  LockedFile(const LockedFile&) = delete;
  ~LockedFile();  // unlocks and closes

  // Its whole content, or nothing when it cannot be read or holds more than `mostBytes`.
  std::optional<std::string> read(std::size_t mostBytes);
  // Makes `text` its whole content; false when that failed.
  bool replace(const std::string& text);

 private:
  explicit LockedFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  // a file descriptor, or a Windows HANDLE
};

}  // namespace mirdane::sim
