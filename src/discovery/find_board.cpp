#include "discovery/find_board.h"

#include "board/board_report.h"
#include "board/exchange.h"
#include "board/slot_table.h"
#include "discovery/interface_reader.h"

namespace mirdane {

namespace {

// One listing of the present interfaces, ended exactly once when the scan's scope ends.
class ListingScope {
 public:
  ListingScope() : begun_(platform::beginListing()) {}
  ~ListingScope() { platform::endListing(begun_.listing); }
  ListingScope(const ListingScope&) = delete;
  ListingScope& operator=(const ListingScope&) = delete;

  platform::Listing listing() const { return begun_.listing; }
  bool noMemory() const { return begun_.noMemory; }

 private:
  platform::BegunListing begun_;
};

void lowerFragment(std::int32_t series, std::int32_t boardNumber, PathText& pattern) {
  const char* fragment = kBoardIdTable[series][boardNumber - 1];
  std::size_t i = 0;
  for (; fragment[i] != '\0'; ++i) pattern[i] = lowerAscii(static_cast<char16_t>(fragment[i]));
  pattern[i] = u'\0';
}

bool contains(const PathText& text, const PathText& pattern) {
  for (std::size_t start = 0; text[start] != u'\0'; ++start) {
    std::size_t k = 0;
    while (pattern[k] != u'\0' && text[start + k] == pattern[k]) ++k;
    if (pattern[k] == u'\0') return true;
  }
  return false;
}

// Whether `path` is recorded by the requested slot, and whether by any other.
struct PathOwners {
  bool ownMatch = false;
  bool heldElsewhere = false;
};

PathOwners ownersOf(const PathText& path, const BoardSlot& requested) {
  PathOwners owners;
  for (const auto& series : gSlotTable) {
    for (const auto& slot : series) {
      if (isEmpty(slot.devicePath) || !samePath(slot.devicePath, path)) continue;
      if (&slot == &requested) {
        owners.ownMatch = true;
      } else {
        owners.heldElsewhere = true;
      }
    }
  }
  return owners;
}

enum class ProbeOutcome { answered, refused, ioFailed, notOpened };

ProbeOutcome probeThrough(platform::Channel channel, bool& lateReplyDue, std::int32_t series) {
  BoardReport reply;
  if (!exchange(channel, lateReplyDue, probeRequest(), reply)) return ProbeOutcome::ioFailed;
  return isStateReply(reply, series) ? ProbeOutcome::answered : ProbeOutcome::refused;
}

// Probes the device at `path` through a channel opened and closed here.
ProbeOutcome probeFresh(std::int32_t series, const PathText& path) {
  const platform::Channel channel = openBoardChannel(path);
  if (channel == platform::noChannel()) return ProbeOutcome::notOpened;
  bool lateReplyDue = false;
  const ProbeOutcome outcome = probeThrough(channel, lateReplyDue, series);
  platform::closeChannel(channel);
  return outcome;
}

}  // namespace

bool findBoard(std::int32_t series, std::int32_t boardNumber) {
  if (!isBoardAddress(series, boardNumber)) return false;
  BoardSlot& slot = slotAt(series, boardNumber);

  const ListingScope scan;
  PathText pattern;
  lowerFragment(series, boardNumber, pattern);
  if (scan.noMemory()) return false;

  bool found = false;
  bool slotChannelAnswered = false;
  for (std::uint32_t index = 0; index < kScanLimit && !found; ++index) {
    if (platform::interfaceAt(scan.listing(), index) == platform::Item::over) break;

    PathText hardwareId{};
    const platform::TextRead idRead = readLoweredHardwareId(scan.listing(), index, hardwareId);
    if (idRead == platform::TextRead::noMemory) return false;
    if (idRead == platform::TextRead::unreadable || !contains(hardwareId, pattern)) continue;

    PathText path;
    const platform::TextRead pathRead = readDevicePath(scan.listing(), index, path);
    if (pathRead == platform::TextRead::noMemory) return false;
    if (pathRead == platform::TextRead::unreadable) continue;

    const PathOwners owners = ownersOf(path, slot);
    if (owners.heldElsewhere) continue;

    // The slot's own open channel carries the probe when the slot's recorded path comes up.
    const bool throughSlotChannel = owners.ownMatch && slot.handle != platform::noChannel();
    const ProbeOutcome outcome = throughSlotChannel
                                     ? probeThrough(slot.handle, slot.lateReplyDue, series)
                                     : probeFresh(series, path);
    slotChannelAnswered =
        slotChannelAnswered || (throughSlotChannel && outcome != ProbeOutcome::ioFailed);
    if (outcome == ProbeOutcome::notOpened) continue;
    if (outcome == ProbeOutcome::ioFailed) {
      // The board behind this slot no longer answers.
      if (owners.ownMatch) {
        dropChannel(slot);
        clear(slot.devicePath);
      }
      continue;
    }
    // Recorded after every exchange that went through, matched or not: a later device
    // overwrites it, and the end of a fruitless scan clears it.
    copyPath(slot.devicePath, path);
    found = outcome == ProbeOutcome::answered;
  }

  if (!found) clear(slot.devicePath);
  // The board answered through another channel while the slot holds one this scan never heard
  // from: the board may have moved to another port, leaving that channel dead. It is probed once
  // and kept only if the exchange goes through; otherwise the caller opens the path found.
  if (found && slot.handle != platform::noChannel() && !slotChannelAnswered &&
      probeThrough(slot.handle, slot.lateReplyDue, series) == ProbeOutcome::ioFailed) {
    dropChannel(slot);
  }
  return found;
}

}  // namespace mirdane
