// One mirdaned per set of boards: two would fight over them (one's pulse ending switching off
// what the other just switched on). The first takes a lock file and writes its PID there; a second
// finds the lock held and refuses to start, naming that PID. The lock goes with the process, so a
// daemon that was killed leaves no stale lock behind (the file stays; only its lock counts).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace mirdane::daemon {

class InstanceLockError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The lock file for this daemon's boards. Simulated boards: "<state file>.lock" beside the
// simulated state file MIRDANE_SIM_STATE names (nothing when it names none: those states are this
// run's alone); call it after shareSimulatedStates(). Real boards: mirdaned.lock in the runtime
// directory: $RUNTIME_DIRECTORY (systemd's RuntimeDirectory=), else $XDG_RUNTIME_DIR, else a
// folder of this user's own under the temporary folder, mirdane-UID, made with no access for
// others. Throws InstanceLockError when no such folder can be had.
std::optional<std::filesystem::path> instanceLockPath(bool simulate);

class InstanceLock {
 public:
  // Takes the lock at `path`, making the file when it is not there, and writes this process's PID
  // into it. Throws InstanceLockError when another process holds it ("another mirdaned (PID N)
  // already serves these boards (lock FILE); stop it first"), or when the file is a symbolic
  // link, not a regular file, another user's, or cannot be made.
  explicit InstanceLock(const std::filesystem::path& path);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  std::intptr_t handle_;
};

// The refusal for a lock held by the process whose PID the lock file holds (`pidText`, the
// file's first line; not a number: "unknown").
inline std::string lockHeldMessage(const std::string& pidText, const std::string& path) {
  std::string pid;
  for (const char c : pidText) {
    if (c < '0' || c > '9') break;
    pid += c;
  }
  if (pid.empty() || pid.size() > 10) pid = "unknown";
  return "another mirdaned (PID " + pid + ") already serves these boards (lock " + path +
         "); stop it first";
}

}  // namespace mirdane::daemon
