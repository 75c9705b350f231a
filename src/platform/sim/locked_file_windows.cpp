// LockedFile on Windows: CreateFileW without following a reparse point, LockFileEx.
#include <windows.h>

#include <cstdint>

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

bool seekToStart(HANDLE file) {
  LARGE_INTEGER start{};
  return SetFilePointerEx(file, start, nullptr, FILE_BEGIN) != 0;
}

}  // namespace

std::optional<LockedFile> LockedFile::open(const FilePath& path) {
  const HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION about{};
  // The lock comes last, so there is no waiting on something that is refused anyway.
  const bool usable =
      GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &about) != 0 &&
      (about.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
      lockWhole(file, true);
  if (!usable) {
    CloseHandle(file);
    return std::nullopt;
  }
  return LockedFile(reinterpret_cast<std::intptr_t>(file));
}

LockedFile::LockedFile(LockedFile&& other) noexcept : handle_(other.handle_) {
  // Keeps the moved-from object's destructor from unlocking and closing the handle now owned here.
  other.handle_ = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
}

LockedFile::~LockedFile() {
  const HANDLE file = handleOf(handle_);
  if (file == INVALID_HANDLE_VALUE) return;
  lockWhole(file, false);
  CloseHandle(file);
}

std::optional<std::string> LockedFile::read(std::size_t mostBytes) {
  const HANDLE file = handleOf(handle_);
  if (!seekToStart(file)) return std::nullopt;
  std::string text;
  char chunk[1024];
  while (true) {
    DWORD got = 0;
    if (ReadFile(file, chunk, sizeof chunk, &got, nullptr) == 0) return std::nullopt;
    if (got == 0) return text;
    text.append(chunk, got);
    // Exactly `mostBytes` still passes; with a limit of 1000, a 1500-byte file is refused after
    // its first 1024-byte chunk.
    if (text.size() > mostBytes) return std::nullopt;
  }
}

bool LockedFile::replace(const std::string& text) {
  const HANDLE file = handleOf(handle_);
  if (!seekToStart(file)) return false;
  DWORD put = 0;
  if (WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &put, nullptr) == 0 ||
      put != text.size()) {
    return false;
  }
  // The file pointer now stands just after the new text, so 10 bytes written over 25 leave 10.
  return SetEndOfFile(file) != 0;
}

}  // namespace mirdane::sim
