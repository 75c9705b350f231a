#include "common/simulated_states.h"

#include "platform/sim/sim_settings.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#endif

#include <fstream>
#include <system_error>

namespace mirdane::common {

namespace {

using sim::kStateFileFirstLine;
using sim::kStateFileMostBytes;
using sim::kStateVariable;

// The path MIRDANE_SIM_STATE names; nothing when it is unset or empty.
std::optional<std::filesystem::path> stateVariable() {
#if defined(_WIN32)
  const std::wstring name(kStateVariable,
                          kStateVariable + std::char_traits<char>::length(kStateVariable));
  std::wstring value(32768, L'\0');
  const DWORD length =
      GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
  if (length == 0 || length >= value.size()) return std::nullopt;
  value.resize(length);
  return std::filesystem::path(value);
#else
  const char* value = std::getenv(kStateVariable);
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::filesystem::path(value);
#endif
}

// Why no file can be made at `file`, which does not exist; "" when one can.
std::string creationProblem(const std::filesystem::path& file) {
  const std::filesystem::path directory =
      file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  std::error_code error;
  const auto status = std::filesystem::status(directory, error);
  if (!std::filesystem::exists(status)) {
    return "the directory it would be made in, " + directory.u8string() + ", does not exist";
  }
  if (!std::filesystem::is_directory(status)) return directory.u8string() + " is not a directory";
#if !defined(_WIN32)
  if (access(directory.c_str(), W_OK | X_OK) != 0) {
    return "it cannot be made in " + directory.u8string() + ": " + std::strerror(errno);
  }
#endif
  return "";
}

// Why the file's content is not the simulated library's; "" when it is (an empty file is a
// fresh one).
std::string contentProblem(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text(kStateFileMostBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return "it cannot be read";
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kStateFileMostBytes) {
    return "it is longer than 64 KiB, more than a state file ever holds";
  }
  if (text.empty()) return "";
  std::string first = text.substr(0, text.find('\n'));
  if (!first.empty() && first.back() == '\r') first.pop_back();
  if (first != kStateFileFirstLine) {
    return std::string("it does not start with the line \"") + kStateFileFirstLine +
           "\", so it is not a state file (and is left as it is)";
  }
  return "";
}

#if !defined(_WIN32)

// A directory that this user owns and no one else may enter, not reached through a symbolic
// link when `throughLink` is false.
bool isPrivateDirectory(const std::filesystem::path& directory, bool throughLink) {
  struct stat about {};
  const int found =
      throughLink ? stat(directory.c_str(), &about) : lstat(directory.c_str(), &about);
  return found == 0 && S_ISDIR(about.st_mode) && about.st_uid == geteuid() &&
         (about.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

std::optional<std::filesystem::path> absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

#endif

}  // namespace

std::optional<std::filesystem::path> defaultSimStatePath(std::string& problem) {
#if defined(_WIN32)
  wchar_t folder[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) {
    problem = "the temporary folder could not be found";
    return std::nullopt;
  }
  return std::filesystem::path(std::wstring(folder, length)) / L"mirdane-sim-state";
#else
  // The runtime directory is the session manager's, made for this user alone.
  if (const auto runtime = absoluteVariable("XDG_RUNTIME_DIR")) {
    if (isPrivateDirectory(*runtime, true)) return *runtime / "mirdane-sim-state";
  }
  const std::filesystem::path directory =
      absoluteVariable("TMPDIR").value_or("/tmp") / ("mirdane-" + std::to_string(geteuid()));
  mkdir(directory.c_str(), S_IRWXU);  // already there is fine: checked next
  if (!isPrivateDirectory(directory, false)) {
    problem = directory.string() + " is not a directory of this user's that only this user may use";
    return std::nullopt;
  }
  return directory / "sim-state";
#endif
}

std::string shareSimulatedStates() {
#if defined(_WIN32)
  const std::wstring name(kStateVariable,
                          kStateVariable + std::char_traits<char>::length(kStateVariable));
  SetLastError(ERROR_SUCCESS);
  if (GetEnvironmentVariableW(name.c_str(), nullptr, 0) != 0 ||
      GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return {};
  }
#else
  if (std::getenv(kStateVariable) != nullptr) return {};
#endif
  std::string problem;
  const auto path = defaultSimStatePath(problem);
  if (!path) return "the simulated boards' states last for this run only: " + problem;
#if defined(_WIN32)
  SetEnvironmentVariableW(name.c_str(), path->c_str());
#else
  setenv(kStateVariable, path->c_str(), 1);
#endif
  return {};
}

namespace {

// Why the simulated library cannot use `file` as its state file; "" when it can.
std::string stateFileProblem(const std::filesystem::path& file) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(file, error);
  if (status.type() == std::filesystem::file_type::not_found) return creationProblem(file);
  if (error) return "it cannot be reached: " + error.message();
  if (std::filesystem::is_symlink(status)) return "it is a symbolic link";
  if (std::filesystem::is_directory(status)) return "it is a directory";
  if (!std::filesystem::is_regular_file(status)) {
    return "it is not an ordinary file (a device, a pipe or a socket)";
  }
#if !defined(_WIN32)
  struct stat about {};
  if (lstat(file.c_str(), &about) == 0 && about.st_uid != geteuid()) {
    return "it belongs to another user";
  }
  if (access(file.c_str(), R_OK | W_OK) != 0) {
    return std::string("it cannot be opened for reading and writing: ") + std::strerror(errno);
  }
#else
  // Read-only: the library opens it for writing too.
  if ((std::filesystem::status(file, error).permissions() & std::filesystem::perms::owner_write) ==
      std::filesystem::perms::none) {
    return "it is read-only";
  }
#endif
  return contentProblem(file);
}

}  // namespace

std::string simulatedStateFileWarning() {
  const auto file = stateVariable();
  if (!file) return "";
  const std::string problem = stateFileProblem(*file);
  if (problem.empty()) return "";
  return "the simulated boards' state file " + file->u8string() +
         " (MIRDANE_SIM_STATE) cannot be used, so no simulated board answers: " + problem;
}

}  // namespace mirdane::common

namespace mirdane::common {

namespace {

// Opens the existing file `file` for writing, never following a link nor creating it, and locks
// it as the simulated library does; then replaces its content with the first line alone. Checks
// again on the open file what stateFileProblem() checked on the path, in case it was swapped.
bool emptyStateFile(const std::filesystem::path& file) {
  const std::string fresh = std::string(kStateFileFirstLine) + "\n";
#if defined(_WIN32)
  const HANDLE handle =
      CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION about{};
  OVERLAPPED whole{};
  bool done =
      GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &about) != 0 &&
      (about.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
      LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) != 0;
  if (done) {
    DWORD written = 0;
    LARGE_INTEGER start{};
    done =
        SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) != 0 &&
        WriteFile(handle, fresh.data(), static_cast<DWORD>(fresh.size()), &written, nullptr) != 0 &&
        written == fresh.size() && SetEndOfFile(handle) != 0;
    UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &whole);
  }
  CloseHandle(handle);
  return done;
#else
  // O_NONBLOCK: a FIFO put there meanwhile must not hang the open; it is refused below.
  const int fd = open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat about {};
  bool done = fstat(fd, &about) == 0 && S_ISREG(about.st_mode) && about.st_uid == geteuid();
  while (done && flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) done = false;
  }
  if (done) {
    done = pwrite(fd, fresh.data(), fresh.size(), 0) == static_cast<ssize_t>(fresh.size()) &&
           ftruncate(fd, static_cast<off_t>(fresh.size())) == 0;
  }
  close(fd);  // and unlocked
  return done;
#endif
}

}  // namespace

std::string resetSimulatedStates() {
  const auto file = stateVariable();
  if (!file) return "";
  std::error_code error;
  const auto status = std::filesystem::symlink_status(*file, error);
  if (status.type() == std::filesystem::file_type::not_found) return "";
  const std::string left = "the simulated boards' state file " + file->u8string() +
                           " (MIRDANE_SIM_STATE) was not emptied, so its states stay: ";
  const std::string problem = stateFileProblem(*file);
  if (!problem.empty()) return left + problem;
  if (!emptyStateFile(*file)) return left + "it could not be written";
  return "";
}

}  // namespace mirdane::common
