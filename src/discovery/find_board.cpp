#include "discovery/find_board.h"

#include <mutex>

#include "board/board_report.h"
#include "board/exchange.h"
#include "board/slot_table.h"
#include "discovery/identifier_match.h"
#include "discovery/interface_reader.h"
#include "discovery/listing_scope.h"

namespace mirdane {

namespace {

// Whether `path` is the requested slot's own (the path it recorded when the scan began), and
// whether another slot holds it.
struct PathOwners {
  bool ownMatch = false;
  bool heldElsewhere = false;
};

PathOwners ownersOf(const PathText& path, const BoardSlot& requested, const PathText& ownPath) {
  PathOwners owners;
  owners.ownMatch = !isEmpty(ownPath) && samePath(ownPath, path);
  const std::lock_guard<std::mutex> paths(pathsLock());
  for (const auto& series : gSlotTable) {
    for (const auto& slot : series) {
      if (&slot == &requested || isEmpty(slot.devicePath)) continue;
      owners.heldElsewhere = owners.heldElsewhere || samePath(slot.devicePath, path);
    }
  }
  return owners;
}

// Records `path` in the slot, where other boards' scans read it.
void record(BoardSlot& slot, const PathText& path) {
  const std::lock_guard<std::mutex> paths(pathsLock());
  copyPath(slot.devicePath, path);
}

enum class ProbeOutcome { answered, refused, ioFailed, notOpened };

ProbeOutcome probeThrough(BoardChannel& channel, std::int32_t series) {
  BoardReport reply;
  if (!exchange(channel, probeRequest(), reply)) return ProbeOutcome::ioFailed;
  return isStateReply(reply, series) ? ProbeOutcome::answered : ProbeOutcome::refused;
}

// Probes the device at `path` through a channel opened and closed here.
ProbeOutcome probeFresh(std::int32_t series, const PathText& path) {
  BoardChannel channel{openBoardChannel(path), false};
  if (channel.handle == platform::noChannel()) return ProbeOutcome::notOpened;
  const ProbeOutcome outcome = probeThrough(channel, series);
  platform::closeChannel(channel.handle);
  return outcome;
}

}  // namespace

bool findBoard(std::int32_t series, std::int32_t boardNumber) {
  if (!isBoardAddress(series, boardNumber)) return false;
  BoardSlot& slot = slotAt(series, boardNumber);
  // While the slot holds a channel, the device that channel reaches.
  PathText ownPath;
  copyPath(ownPath, slot.devicePath);
  // What the slot records when the scan ends: the last device whose exchange went through.
  PathText last;
  copyPath(last, ownPath);

  const ListingScope scan;
  if (scan.noMemory()) return false;

  bool found = false;
  bool slotChannelAnswered = false;
  for (std::uint32_t index = 0; index < kScanLimit && !found; ++index) {
    if (platform::interfaceAt(scan.listing(), index) == platform::Item::over) break;

    // Written up to its terminator whenever it is read.
    PathText hardwareId;
    const platform::TextRead idRead = readLoweredHardwareId(scan.listing(), index, hardwareId);
    if (idRead == platform::TextRead::noMemory) {
      record(slot, last);
      return false;
    }
    if (idRead == platform::TextRead::unreadable ||
        !namesBoardAt(hardwareId, kTextUnits, series, boardNumber))
      continue;

    PathText path;
    const platform::TextRead pathRead = readDevicePath(scan.listing(), index, path);
    if (pathRead == platform::TextRead::noMemory) {
      record(slot, last);
      return false;
    }
    if (pathRead == platform::TextRead::unreadable) continue;

    const PathOwners owners = ownersOf(path, slot, ownPath);
    if (owners.heldElsewhere) continue;

    // The slot's own open channel carries the probe when its device comes up.
    const bool throughSlotChannel = owners.ownMatch && slot.channel.handle != platform::noChannel();
    const ProbeOutcome outcome =
        throughSlotChannel ? probeThrough(slot.channel, series) : probeFresh(series, path);
    slotChannelAnswered =
        slotChannelAnswered || (throughSlotChannel && outcome != ProbeOutcome::ioFailed);
    if (outcome == ProbeOutcome::notOpened) continue;
    if (outcome == ProbeOutcome::ioFailed) {
      // The board behind this slot no longer answers.
      if (owners.ownMatch) {
        dropChannel(slot);
        clear(last);
      }
      continue;
    }
    // Noted after every exchange that went through, matched or not: a later device overwrites
    // it, and the end of a fruitless scan clears it.
    copyPath(last, path);
    found = outcome == ProbeOutcome::answered;
  }

  if (!found) {
    clear(last);
  } else if (slot.channel.handle != platform::noChannel()) {
    // Another device answered while the slot holds a channel this scan never heard from: a twin
    // with the same identifier, or the board itself moved to another port, leaving that channel
    // dead. The channel is probed once; if the exchange fails it goes, and the caller opens the
    // path found. Otherwise the slot keeps its channel, and its path names that channel's device.
    if (!slotChannelAnswered && probeThrough(slot.channel, series) == ProbeOutcome::ioFailed) {
      dropChannel(slot);
    } else {
      copyPath(last, ownPath);
    }
  }
  record(slot, last);
  return found;
}

}  // namespace mirdane
