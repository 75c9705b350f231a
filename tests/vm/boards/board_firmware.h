// What a relay board's firmware does with the reports it takes: the board protocol, on the wire as
// a board sees it. Written apart from the library and from the simulator, so the suite in the
// virtual machine checks the library against a third reading of the protocol.
//
// On the wire a report is 64 bytes and has no report ID: byte 0 is the command (0x31 read state,
// 0x32 write all, 0x33 write one), then its parameters. A reply echoes the command in byte 0 and
// carries the output count (read state) or the status (writes, 0x00 accepted) in byte 1, and for
// read state the output states from byte 2 on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vm {

constexpr std::size_t kWireReportBytes = 64;
using WireReport = std::array<std::uint8_t, kWireReportBytes>;

// The board's vendor report descriptor: one 64-byte input report and one 64-byte output report,
// no report IDs.
extern const std::array<std::uint8_t, 34> kReportDescriptor;

constexpr std::uint16_t kVendorId = 0x6B4D;
// The product id of board `boardNumber` (1 to 5) of `series` (0 or 1).
std::uint16_t productId(int series, int boardNumber);

class Firmware {
 public:
  explicit Firmware(int series);

  // The reply to `request` (its first byte the command), applying the state change it asks for.
  WireReport answer(const std::vector<std::uint8_t>& request);

  std::vector<std::uint8_t> states() const;
  int outputCount() const { return static_cast<int>(outputCount_); }

 private:
  std::uint8_t outputCount_;
  mutable std::mutex lock_;
  std::vector<std::uint8_t> states_;
};

}  // namespace vm
