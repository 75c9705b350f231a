// Files in the state directory that outlive a crash or a power cut: written whole and renamed into
// place, or appended to and synced. One implementation per platform (durable_file_posix.cpp,
// durable_file_windows.cpp). Every failure throws std::runtime_error naming the file and what the
// system said.
#pragma once

#include <cstdint>
#include <string>

namespace mirdane::daemon {

// Writes `content` to `path` so that a crash at any moment leaves either the old file or the new
// one: a temporary file beside it (named `path` + kTemporarySuffix + something unique), written
// and synced, renamed over `path`, then the directory synced. The temporary file is removed on
// failure; one a crash left behind is the caller's to remove.
void writeFileAtomically(const std::string& path, const std::string& content);
constexpr const char* kTemporarySuffix = ".tmp-";

// Renames `from` over `to` (replacing it) and syncs the directory.
void renameDurably(const std::string& from, const std::string& to);

// Makes the directory `path` (its parent must exist), open to its owner and readable by the
// owner's group only. A directory already there is left as it is.
void makeStateDirectory(const std::string& path);

// A file opened for appending, made when missing.
class AppendFile {
 public:
  explicit AppendFile(const std::string& path);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Writes all of `data` at the end.
  void append(const std::string& data);
  // Returns once what was appended is on the disk.
  void sync();
  std::uint64_t size() const { return size_; }
  // The file's last byte, or '\n' for an empty file.
  char lastByte() const { return last_; }

 private:
  std::string path_;
  std::intptr_t handle_;
  std::uint64_t size_ = 0;
  char last_ = '\n';
};

}  // namespace mirdane::daemon
