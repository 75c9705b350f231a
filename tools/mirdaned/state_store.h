// What the daemon remembers of each output across its restarts and power cuts: the state it last
// set (for start = "restore"), the deadline of a longest on-time, and the end of a running pulse,
// so that a restart never extends either. Kept in STATE_DIR/outputs.json, written whole so that a
// crash or a power cut at any moment leaves the old file or the new one, never a torn one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "durable_file.h"  // writeFileAtomically
#include "log_line.h"
#include "relay_rules.h"

namespace mirdane::daemon {

using WallClock = std::chrono::system_clock;

struct OutputMemory {
  std::optional<bool> lastSet;                    // the state the daemon last set
  std::optional<WallClock::time_point> offAt;     // the longest on-time ends then
  std::optional<WallClock::time_point> pulseEnd;  // a pulse running until then

  friend bool operator==(const OutputMemory& a, const OutputMemory& b) {
    return a.lastSet == b.lastSet && a.offAt == b.offAt && a.pulseEnd == b.pulseEnd;
  }
  friend bool operator!=(const OutputMemory& a, const OutputMemory& b) { return !(a == b); }
};

class StateStore {
 public:
  // Remembers in memory only: nothing survives the process (no state directory).
  StateStore();
  // Loads DIRECTORY/outputs.json. A file that is missing is nothing to restore; one that cannot
  // be read or parsed is logged (as a warning) and treated the same, never as "on". Temporary
  // files a write cut short left beside it are removed. A missing DIRECTORY is made (0750) when
  // its parent exists. Times come back to the millisecond.
  StateStore(std::string directory, std::function<void(Severity, const std::string&)> log);
  ~StateStore();  // flush()
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  OutputMemory get(const OutputRef& output) const;
  // Never waits for the disk: the store's own thread writes the file soon after, coalescing
  // changes that come close together, and not at all when nothing changed. A write that fails is
  // logged once (and once more when writes work again) and tried again every few seconds.
  void set(const OutputRef& output, const OutputMemory& memory);
  // Several outputs as one change (a write of all of a board's outputs): a file written never
  // holds some of them and not the others.
  void set(const std::vector<std::pair<OutputRef, OutputMemory>>& memories);
  // Returns once everything set so far is on disk (or its write failed and was logged).
  void flush();
  // "" for a store in memory only.
  const std::string& directory() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirdane::daemon
