// Checks on the library's slot table and on what the simulated machine handed out, shared by the
// core and reliability tests and the fuzzer. Each returns an empty string when all is well,
// otherwise a description of the first problem found, so callers decide how to fail (gtest or
// abort).
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "board/slot_table.h"
#include "platform/platform.h"
#include "platform/sim/sim_world.h"
#include "text/utf_conversion.h"

namespace mirdane::checks {

// The slot table as the library holds it right after it is loaded and attached to a process.
inline void loadLibrary() {
  std::memset(static_cast<void*>(&gSlotTable), 0, sizeof gSlotTable);
  attachProcess();
}

inline std::u16string recordedPath(const BoardSlot& slot) {
  std::u16string text;
  for (std::size_t i = 0; i < kTextUnits && slot.devicePath[i] != u'\0'; ++i) {
    text.push_back(slot.devicePath[i]);
  }
  return text;
}

inline std::string slotName(int series, int board) {
  return "slot " + std::to_string(series) + "/" + std::to_string(board);
}

// handle is noChannel() exactly when isOpen is 0; every stored handle is a channel the simulator
// has open, on the path its slot records, and no other channel is open; every path is terminated
// and recorded in one slot only.
inline std::string slotProblem() {
  int withChannel = 0;
  std::vector<std::u16string> paths;
  for (int series = 0; series < kSeriesCount; ++series) {
    for (int board = 1; board <= kBoardsPerSeries; ++board) {
      const BoardSlot& slot = slotAt(series, board);
      const std::string where = slotName(series, board);
      if (slot.isOpen != 0 && slot.isOpen != 1) {
        return where + ": isOpen is " + std::to_string(slot.isOpen);
      }
      if ((slot.isOpen == 0) != (slot.channel.handle == platform::noChannel())) {
        return where + ": isOpen " + std::to_string(slot.isOpen) + " with handle " +
               sim::channelLabel(slot.channel.handle);
      }
      if (slot.channel.handle != platform::noChannel()) {
        ++withChannel;
        if (!sim::channelIsOpen(slot.channel.handle)) {
          return where + ": stored handle " + sim::channelLabel(slot.channel.handle) +
                 " is not open";
        }
        if (sim::channelPath(slot.channel.handle) != recordedPath(slot)) {
          return where + ": records " + text::toUtf8(recordedPath(slot)) +
                 " but its channel is on " + text::toUtf8(sim::channelPath(slot.channel.handle));
        }
      }
      bool terminated = false;
      for (std::size_t i = 0; i < kTextUnits && !terminated; ++i) {
        terminated = slot.devicePath[i] == u'\0';
      }
      if (!terminated) return where + ": recorded path has no terminator";
      const std::u16string path = recordedPath(slot);
      if (path.empty()) continue;
      for (const auto& other : paths) {
        if (other == path) return where + ": path also recorded elsewhere: " + text::toUtf8(path);
      }
      paths.push_back(path);
    }
  }
  if (sim::openChannelCount() != withChannel) {
    return std::to_string(sim::openChannelCount()) + " channels open but " +
           std::to_string(withChannel) + " held by slots";
  }
  return {};
}

// Every listing begun was ended exactly once; no channel was closed twice or used after closing;
// every channel opened is closed or still open.
inline std::string releaseProblem() {
  const std::vector<std::string> errors = sim::errors();
  if (!errors.empty()) return "simulator saw misuse: " + errors.front();
  const sim::Counters c = sim::counters();
  if (c.listingsBegun != c.listingsEnded) {
    return std::to_string(c.listingsBegun) + " listings begun, " + std::to_string(c.listingsEnded) +
           " ended";
  }
  if (c.channelsOpened != c.channelsClosed + sim::openChannelCount()) {
    return std::to_string(c.channelsOpened) + " channels opened, " +
           std::to_string(c.channelsClosed) + " closed, " +
           std::to_string(sim::openChannelCount()) + " open";
  }
  return {};
}

// Both of the above: what must hold between any two exported calls.
inline std::string stateProblem() {
  std::string problem = slotProblem();
  return problem.empty() ? releaseProblem() : problem;
}

// Unloads the library (process detach closes what is still open), checks that nothing is left
// open, then loads it again so no stale handle survives into the next run.
inline std::string unloadProblem() {
  detachProcess();
  std::string problem = releaseProblem();
  if (problem.empty() && sim::openChannelCount() != 0) {
    problem = std::to_string(sim::openChannelCount()) + " channels still open after detach";
  }
  loadLibrary();
  return problem;
}

}  // namespace mirdane::checks
