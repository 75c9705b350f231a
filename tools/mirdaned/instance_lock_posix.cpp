// The instance lock on POSIX: flock on a file of this user's own, opened without following a
// symbolic link and without blocking.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "instance_lock.h"

namespace mirdane::daemon {

namespace {

// The simulated library's state file (common/simulated_states.h).
constexpr const char* kStateVariable = "MIRDANE_SIM_STATE";

// Gives nothing for an unset, empty or relative value, so the caller moves on to its next choice
// of folder.
std::optional<std::filesystem::path> absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  std::string text = value;
  // systemd lists one folder per RuntimeDirectory= name, separated by ':'; the first is ours.
  text = text.substr(0, text.find(':'));
  return std::filesystem::path(text);
}

// A directory this user owns that no one else may change (nor, with `closed`, enter), reached
// through a symbolic link only when `throughLink`.
bool ownDirectory(const std::filesystem::path& directory, bool throughLink, bool closed) {
  // With lstat a symbolic link is judged as itself and so is no directory. Mode 0755 passes when
  // `closed` is false and fails when it is true; 0700 passes both.
  struct stat about {};
  const int found =
      throughLink ? stat(directory.c_str(), &about) : lstat(directory.c_str(), &about);
  const mode_t others = closed ? (S_IRWXG | S_IRWXO) : (S_IWGRP | S_IWOTH);
  return found == 0 && S_ISDIR(about.st_mode) && about.st_uid == geteuid() &&
         (about.st_mode & others) == 0;
}

// Reads at most 31 bytes from offset 0, line break included; lockHeldMessage stops at the first
// non-digit. A failed read gives an empty string, shown there as "unknown".
std::string firstLine(int fd) {
  char text[32] = {};
  const ssize_t got = pread(fd, text, sizeof text - 1, 0);
  return got > 0 ? std::string(text, static_cast<std::size_t>(got)) : std::string();
}

}  // namespace

std::optional<std::filesystem::path> instanceLockPath(bool simulate) {
  if (simulate) {
    const char* state = std::getenv(kStateVariable);
    if (state == nullptr || state[0] == '\0') return std::nullopt;
    return std::filesystem::path(std::string(state) + ".lock");
  }
  // A RUNTIME_DIRECTORY that is set but unfit is an error, while an unfit XDG_RUNTIME_DIR falls
  // through to the temporary folder.
  if (const auto runtime = absoluteVariable("RUNTIME_DIRECTORY")) {
    if (ownDirectory(*runtime, true, false)) return *runtime / "mirdaned.lock";
    throw InstanceLockError("the runtime directory " + runtime->string() +
                            " (RUNTIME_DIRECTORY) is not a directory of this user's that only "
                            "this user may change");
  }
  if (const auto runtime = absoluteVariable("XDG_RUNTIME_DIR")) {
    if (ownDirectory(*runtime, true, true)) return *runtime / "mirdaned.lock";
  }
  const char* temporary = std::getenv("TMPDIR");
  const std::filesystem::path directory =
      std::filesystem::path(temporary != nullptr && temporary[0] == '/' ? temporary : "/tmp") /
      ("mirdane-" + std::to_string(geteuid()));
  // The result can be ignored for every failure: if nothing was made, lstat in ownDirectory finds
  // nothing and the refusal follows.
  mkdir(directory.c_str(), S_IRWXU);  // already there is fine: checked next
  if (!ownDirectory(directory, false, true)) {
    throw InstanceLockError(directory.string() +
                            " is not a directory of this user's that only this user may use, so "
                            "mirdaned has no place for its lock file");
  }
  return directory / "mirdaned.lock";
}

InstanceLock::InstanceLock(const std::filesystem::path& path) : handle_(-1) {
  const std::string name = path.string();
  // No O_TRUNC, because the lock is not yet held and the holder's PID must stay readable.
  // O_NONBLOCK keeps a FIFO at this path from stalling the open, and O_CLOEXEC keeps an exec'd
  // program from inheriting the descriptor and holding the lock on.
  const int fd =
      open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
           S_IRUSR | S_IWUSR);
  if (fd < 0) {
    // Saved at once, since building the message may change errno.
    const int why = errno;
    throw InstanceLockError(
        "cannot use the lock file " + name + ": " +
        (why == ELOOP ? std::string("it is a symbolic link") : std::string(std::strerror(why))));
  }
  // Closes the descriptor itself, as the destructor does not run for a constructor that throws.
  const auto refuse = [fd, &name](const std::string& why) {
    close(fd);
    throw InstanceLockError("cannot use the lock file " + name + ": " + why);
  };
  struct stat about {};
  // Asks the open descriptor, not the path, so the answers are about the very file that gets
  // locked.
  if (fstat(fd, &about) != 0) refuse(std::strerror(errno));
  if (!S_ISREG(about.st_mode)) refuse("it is not a regular file");
  if (about.st_uid != geteuid()) refuse("it belongs to another user");
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      // The PID is read before the descriptor closes. A holder that has locked but not yet written
      // shows as an earlier PID or "unknown".
      const std::string held = lockHeldMessage(firstLine(fd), name);
      close(fd);
      throw InstanceLockError(held);
    }
    refuse(std::strerror(errno));
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  // Emptied only under the lock; otherwise "123" written over "45678" would leave an "8" on a
  // second line.
  if (ftruncate(fd, 0) != 0 ||
      pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    refuse(std::string("cannot write the PID into it: ") + std::strerror(errno));
  }
  handle_ = fd;
}

// Removing the file would let one daemon hold the old file's lock while another locks a new file
// of the same name.
InstanceLock::~InstanceLock() {
  if (handle_ >= 0) close(static_cast<int>(handle_));  // ends the lock; the file stays
}

}  // namespace mirdane::daemon
