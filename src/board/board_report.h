// The 65-byte reports exchanged with a board: a report ID byte, a command code and its
// parameters. Requests are built here and replies judged here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace mirdane {

constexpr std::size_t kReportBytes = 65;
constexpr std::uint8_t kFiller = 0xFF;  // every request byte the command does not use

// Command codes are ASCII digits.
constexpr std::uint8_t CMD_READ_STATE = 0x31;  // output count and states; also the probe
constexpr std::uint8_t CMD_WRITE_ALL = 0x32;
constexpr std::uint8_t CMD_WRITE_ONE = 0x33;

// Reply byte 2 to a write command when the board accepted it.
constexpr std::uint8_t kStatusAccepted = 0x00;

struct BoardReport {
  std::array<std::uint8_t, kReportBytes> bytes;
};

// Probe: 00 31 FF ... FF.
BoardReport probeRequest();
// Read state: 00 31 <output count of the series> FF ... FF.
BoardReport readStateRequest(std::int32_t series);
// Write all: 00 32 <count> <values, each 0 or 1> FF ... FF. `values` are already normalised.
BoardReport writeAllRequest(const std::uint8_t* values, std::uint8_t count);
// Write one: 00 33 <output - 1> <0 or 1> FF ... FF.
BoardReport writeOneRequest(std::int32_t output, bool on);

// A reply to the probe or to read-state is good when it echoes 0x31 and carries the series'
// output count: a board of the other series cannot pass. Byte 0 is never examined.
bool isStateReply(const BoardReport& reply, std::int32_t series);

// A reply to a write command is good when it echoes `command` with status accepted.
bool isAcceptedReply(const BoardReport& reply, std::uint8_t command);

// Where a state reply carries output 1's state; the others follow in order.
constexpr std::size_t kFirstStateByte = 3;

}  // namespace mirdane
