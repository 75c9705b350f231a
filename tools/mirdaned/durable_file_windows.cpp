// Durable files on Windows: FlushFileBuffers for the file, and MoveFileExW with
// MOVEFILE_WRITE_THROUGH, which returns once the rename is on the disk (Windows cannot sync a
// directory). Handles are not inherited by the programs the daemon starts.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <stdexcept>

#include "durable_file.h"

namespace mirdane::daemon {

namespace {

// Paths are held as UTF-8; the wide form keeps names outside ASCII intact whatever the system's
// code page.
std::wstring wide(const std::string& path) { return std::filesystem::u8path(path).wstring(); }

std::string errorText(DWORD error) {
  // The buffer stays all zeros when FormatMessageA fails, so an unknown code 1234 reads "error
  // 1234". System messages end in a line break, which is cut off to keep the exception text on one
  // line.
  char text[256] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                 text, sizeof text, nullptr);
  std::string message = text;
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  return message.empty() ? "error " + std::to_string(error) : message;
}

// Takes the error code as an argument because clean-up calls such as CloseHandle and DeleteFileW
// may overwrite GetLastError(); callers that clean up first save the code before doing so.
[[noreturn]] void fail(const std::string& what, const std::string& path, DWORD error) {
  throw std::runtime_error("cannot " + what + " " + path + ": " + errorText(error));
}

void writeAll(HANDLE file, const std::string& data, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    // WriteFile takes a 32-bit length, so 2.5 GiB goes out as 1, 1 and 0.5 GiB. Without the cap,
    // exactly 4 GiB would be cast to 0 and the loop would never advance.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(file, data.data() + done, chunk, &wrote, nullptr)) {
      fail("write", path, GetLastError());
    }
    done += wrote;
  }
}

// Without MOVEFILE_COPY_ALLOWED, a move to another volume fails instead of becoming a copy that a
// crash could leave half done.
constexpr DWORD kMoveFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;

}  // namespace

void writeFileAtomically(const std::string& path, const std::string& content) {
  static std::atomic<unsigned> counter{0};
  std::wstring temporary;
  HANDLE file = INVALID_HANDLE_VALUE;
  // CREATE_NEW refuses a name that exists, and the next attempt takes the next counter value. Any
  // other error throws at once, as does the 101st name in a row found taken.
  for (int attempt = 0; file == INVALID_HANDLE_VALUE; ++attempt) {
    temporary = wide(path + kTemporarySuffix + std::to_string(GetCurrentProcessId()) + "-" +
                     std::to_string(counter.fetch_add(1)));
    file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_EXISTS || attempt == 100) fail("write", path, error);
    }
  }
  try {
    writeAll(file, content, path);
    // The content must be on the disk before the rename, or a power cut could leave `path` naming
    // a file whose data never arrived.
    if (!FlushFileBuffers(file)) fail("sync", path, GetLastError());
  } catch (...) {
    CloseHandle(file);
    DeleteFileW(temporary.c_str());
    throw;
  }
  // The file was opened with no sharing, so it has to be closed before it can be renamed or, in
  // the handler above, deleted.
  CloseHandle(file);
  if (!MoveFileExW(temporary.c_str(), wide(path).c_str(), kMoveFlags)) {
    const DWORD error = GetLastError();
    DeleteFileW(temporary.c_str());
    fail("write", path, error);
  }
}

void renameDurably(const std::string& from, const std::string& to) {
  if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), kMoveFlags)) {
    fail("rename " + from + " to", to, GetLastError());
  }
}

void makeStateDirectory(const std::string& path) {
  if (CreateDirectoryW(wide(path).c_str(), nullptr)) return;
  // Read before GetFileAttributesW can replace it. A plain file of that name gives
  // ERROR_ALREADY_EXISTS too, hence the look at the attributes.
  const DWORD error = GetLastError();
  const DWORD attributes = GetFileAttributesW(wide(path).c_str());
  if (error == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return;
  }
  fail("make the directory", path, error);
}

AppendFile::AppendFile(const std::string& path) : path_(path), handle_(-1) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA puts each write at the end of the file, wherever the
  // read below leaves the position. Others may read the file meanwhile, but not write, rename or
  // delete it, so this object must be gone before renameDurably() can move the file.
  HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail("open", path, GetLastError());
  LARGE_INTEGER size{};
  // The destructor does not run when a constructor throws, so each failure from here on closes the
  // handle itself.
  if (!GetFileSizeEx(file, &size)) {
    const DWORD error = GetLastError();
    CloseHandle(file);
    fail("open", path, error);
  }
  size_ = static_cast<std::uint64_t>(size.QuadPart);
  if (size_ > 0) {
    // The handle is synchronous; OVERLAPPED only carries the read position, split into 32-bit
    // halves. A last byte at 4294967296 gives Offset 0 and OffsetHigh 1.
    OVERLAPPED at{};
    const std::uint64_t last = size_ - 1;
    at.Offset = static_cast<DWORD>(last & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(last >> 32);
    DWORD got = 0;
    if (!ReadFile(file, &last_, 1, &got, &at) || got != 1) {
      const DWORD error = GetLastError();
      CloseHandle(file);
      fail("read", path, error);
    }
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
}

AppendFile::~AppendFile() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

void AppendFile::append(const std::string& data) {
  // back() is undefined on an empty string, and nothing appended leaves the last byte as it was.
  if (data.empty()) return;
  writeAll(reinterpret_cast<HANDLE>(handle_), data, path_);
  size_ += data.size();
  last_ = data.back();
}

void AppendFile::sync() {
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) fail("sync", path_, GetLastError());
}

}  // namespace mirdane::daemon
