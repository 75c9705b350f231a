// LockedFile on Windows: CreateFileW without following a reparse point, LockFileEx, and the
// volume and file index of what the path names, to tell whether it still is the open file.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/sim/locked_file.h"

namespace mirdane::sim {

namespace {

// Opens or creates a file and holds an exclusive lock on it while the object lives, so that
// processes changing it take turns. The object exists only once the lock is held, and its
// destructor gives up both lock and handle. Reading and replacing share the handle's one file
// pointer, so each rewinds it first.
HANDLE handleOf(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// The whole file, from its first byte to the largest offset there is.
bool lockWhole(HANDLE file, bool lock) {
  // The zeroed OVERLAPPED sets the range's start to offset 0; unlocking must name the same range
  // as locking.
  OVERLAPPED from{};
  return lock ? LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &from) != 0
              : UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &from) != 0;
}

OVERLAPPED at(std::size_t offset) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  where.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  return where;
}

// The file's volume and index, when it is an ordinary file.
bool identify(HANDLE file, std::uint64_t& device, std::uint64_t& identity) {
  BY_HANDLE_FILE_INFORMATION about{};
  if (GetFileType(file) != FILE_TYPE_DISK || GetFileInformationByHandle(file, &about) == 0 ||
      (about.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return false;
  }
  device = about.dwVolumeSerialNumber;
  identity = (static_cast<std::uint64_t>(about.nFileIndexHigh) << 32) | about.nFileIndexLow;
  return true;
}

}  // namespace

std::optional<LockedFile> LockedFile::open(const FilePath& path) {
  const HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::uint64_t device = 0;
  std::uint64_t identity = 0;
  if (!identify(file, device, identity)) {
    CloseHandle(file);
    return std::nullopt;
  }
  LockedFile opened(reinterpret_cast<std::intptr_t>(file));
  opened.device_ = device;
  opened.identity_ = identity;
  return opened;
}

LockedFile::LockedFile(LockedFile&& other) noexcept
    : handle_(other.handle_),
      device_(other.device_),
      identity_(other.identity_),
      forks_(other.forks_),
      size_(other.size_),
      buffer_(std::move(other.buffer_)) {
  other.handle_ = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
}

LockedFile::~LockedFile() {
  const HANDLE file = handleOf(handle_);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);  // closing the handle unlocks
}

bool LockedFile::lock() { return lockWhole(handleOf(handle_), true); }

void LockedFile::unlock() { lockWhole(handleOf(handle_), false); }

bool LockedFile::inherited() const { return false; }  // no fork() on Windows

bool LockedFile::isAt(const FilePath& path) const {
  // Opened for its attributes only: no access the file's sharing could refuse.
  const HANDLE named = CreateFileW(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  std::uint64_t device = 0;
  std::uint64_t identity = 0;
  const bool same = identify(named, device, identity) && device == device_ && identity == identity_;
  CloseHandle(named);
  return same;
}

std::optional<std::string_view> LockedFile::read(std::size_t mostBytes) {
  const HANDLE file = handleOf(handle_);
  std::size_t done = 0;
  while (true) {
    if (done == buffer_.size()) {
      if (buffer_.size() > mostBytes) return std::nullopt;
      buffer_.resize(std::min(std::max<std::size_t>(buffer_.size() * 2, 4096), mostBytes + 1));
    }
    OVERLAPPED from = at(done);
    DWORD got = 0;
    if (ReadFile(file, buffer_.data() + done, static_cast<DWORD>(buffer_.size() - done), &got,
                 &from) == 0) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return std::nullopt;
    }
    if (got == 0) break;
    done += got;
  }
  if (done > mostBytes) return std::nullopt;
  size_ = done;
  return std::string_view(buffer_.data(), done);
}

bool LockedFile::replace(std::string_view text) {
  const HANDLE file = handleOf(handle_);
  OVERLAPPED from = at(0);
  DWORD put = 0;
  if (WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &put, &from) == 0 ||
      put != text.size()) {
    return false;
  }
  if (text.size() < size_) {
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(text.size());
    if (SetFilePointerEx(file, end, nullptr, FILE_BEGIN) == 0 || SetEndOfFile(file) == 0) {
      return false;
    }
  }
  size_ = text.size();
  return true;
}

}  // namespace mirdane::sim
