// The instance lock on Windows: LockFileEx on one byte far past the PID, so that a second daemon
// can still read the PID (Windows' locks keep others from reading the bytes they cover).
#include <windows.h>

#include <string>

#include "instance_lock.h"

namespace mirdane::daemon {

namespace {

// The simulated library's state file (common/simulated_states.h).
constexpr const char* kStateVariable = "MIRDANE_SIM_STATE";

// Far beyond the 24-byte record; Windows allows a lock past the end of a file and does not grow
// the file for it.
constexpr DWORD kLockedByteOffset = 0x40000000;

// Widens the name character by character, which suits ASCII names only. An empty variable counts
// as unset.
std::optional<std::wstring> variable(const char* name) {
  const std::wstring wide(name, name + std::char_traits<char>::length(name));
  std::wstring value(32768, L'\0');
  const DWORD length =
      GetEnvironmentVariableW(wide.c_str(), value.data(), static_cast<DWORD>(value.size()));
  // On success the length leaves out the terminator; a value too long for the buffer gives the
  // size needed instead, which is why the length is compared with the buffer's size.
  if (length == 0 || length >= value.size()) return std::nullopt;
  value.resize(length);
  return value;
}

// Call it before any other system call that may replace the last error. The trailing line break
// goes, so the text fits inside a one-line message.
std::string lastErrorText() {
  char text[256] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 GetLastError(), 0, text, sizeof text, nullptr);
  std::string message = text;
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  return message;
}

OVERLAPPED lockedByte() {
  OVERLAPPED where{};
  where.Offset = kLockedByteOffset;
  return where;
}

}  // namespace

std::optional<std::filesystem::path> instanceLockPath(bool simulate) {
  if (simulate) {
    const auto state = variable(kStateVariable);
    if (!state) return std::nullopt;
    return std::filesystem::path(*state + L".lock");
  }
  wchar_t folder[MAX_PATH + 1];
  // A length above MAX_PATH means the buffer was too small and holds no usable path.
  const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) {
    throw InstanceLockError(
        "the temporary folder, where mirdaned keeps its lock file, could not "
        "be found");
  }
  return std::filesystem::path(std::wstring(folder, length)) / L"mirdaned.lock";
}

InstanceLock::InstanceLock(const std::filesystem::path& path) : handle_(-1) {
  const std::string name = path.u8string();
  // Not through a link (a reparse point) to a file elsewhere.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // A path that does not exist yet has no attributes and passes, to be created below. A link to a
  // directory has both bits and is reported as a link.
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    throw InstanceLockError("cannot use the lock file " + name + ": " +
                            ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
                                 ? "it is a symbolic link"
                                 : "it is not a regular file"));
  }
  // Sharing read and write lets a second daemon open the file and get as far as the lock and the
  // PID; without it the open itself would fail and name no holder. OPEN_ALWAYS keeps the existing
  // content.
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw InstanceLockError("cannot use the lock file " + name + ": " + lastErrorText());
  }
  // As no destructor runs after a throw here, the handle is closed first; the callers' error text
  // is already built by then.
  const auto refuse = [file, &name](const std::string& why) {
    CloseHandle(file);
    throw InstanceLockError("cannot use the lock file " + name + ": " + why);
  };
  if (GetFileType(file) != FILE_TYPE_DISK) refuse("it is not a regular file");
  OVERLAPPED where = lockedByte();
  // Fails at once instead of waiting for the holder to exit.
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) {
    if (GetLastError() == ERROR_LOCK_VIOLATION) {
      char text[32] = {};
      DWORD got = 0;
      OVERLAPPED start{};
      // If the read fails, `got` stays 0 and the message says "unknown".
      ReadFile(file, text, sizeof text - 1, &got, &start);
      CloseHandle(file);
      throw InstanceLockError(lockHeldMessage(std::string(text, got), name));
    }
    refuse(lastErrorText());
  }
  // A record of fixed width over whatever an earlier daemon wrote, so nothing needs truncating
  // under the lock.
  std::string pid = std::to_string(GetCurrentProcessId()) + "\r\n";
  // PID 1234 becomes six characters with its line break, then 18 spaces. The longest PID, ten
  // digits, needs 12, so nothing is cut.
  pid.resize(24, ' ');
  DWORD written = 0;
  OVERLAPPED start{};
  if (!WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, &start)) {
    refuse("cannot write the PID into it: " + lastErrorText());
  }
  // The handle stays open as long as this object, since closing it gives up the lock.
  handle_ = reinterpret_cast<std::intptr_t>(file);
}

InstanceLock::~InstanceLock() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));  // ends the lock
}

}  // namespace mirdane::daemon
