/*
 * Answers relay board requests from an in-memory vector of output states. answer() picks the
 * command from byte 0, reads or changes the states and returns a 64-byte reply that is zero
 * wherever nothing was set. The board's thread calls it while tests call states(), so both take
 * the same mutex. Requests that are too short are not rejected, because byteAt() stands in for the
 * missing bytes.
 */
#include "boards/board_firmware.h"

#include <algorithm>
#include <stdexcept>

namespace vm {

namespace {

constexpr std::uint8_t kReadState = 0x31;
constexpr std::uint8_t kWriteAll = 0x32;
constexpr std::uint8_t kWriteOne = 0x33;
constexpr std::uint8_t kAccepted = 0x00;
constexpr std::uint8_t kUnknownCommand = 0x01;

// Product ids by [series][boardNumber - 1], as the boards are made.
constexpr std::uint16_t kProductIds[2][5] = {{0x1A21, 0x1A32, 0x1A33, 0x1A34, 0x1A35},
                                             {0x1A22, 0x1A36, 0x1A37, 0x1A38, 0x1A39}};

// A request of just {0x33} therefore names output 255, which lies outside both 5 and 9 outputs and
// changes nothing.
std::uint8_t byteAt(const std::vector<std::uint8_t>& report, std::size_t index) {
  return index < report.size() ? report[index] : 0xFF;
}

}  // namespace

const std::array<std::uint8_t, 34> kReportDescriptor = {
    0x06, 0x00, 0xFF,  // usage page (vendor defined 0xFF00)
    0x09, 0x01,        // usage 1
    0xA1, 0x01,        // collection (application)
    0x09, 0x02,        //   usage 2
    0x15, 0x00,        //   logical minimum 0
    0x26, 0xFF, 0x00,  //   logical maximum 255
    0x75, 0x08,        //   report size 8 bits
    0x95, 0x40,        //   report count 64
    0x81, 0x02,        //   input (data, variable, absolute)
    0x09, 0x03,        //   usage 3
    0x15, 0x00,        //   logical minimum 0
    0x26, 0xFF, 0x00,  //   logical maximum 255
    0x75, 0x08,        //   report size 8 bits
    0x95, 0x40,        //   report count 64
    0x91, 0x02,        //   output (data, variable, absolute)
    0xC0,              // end collection
};

// The range check must come before the lookup. productId(1, 3) reads kProductIds[1][2], which is
// 0x1A37.
std::uint16_t productId(int series, int boardNumber) {
  if (series < 0 || series > 1 || boardNumber < 1 || boardNumber > 5) {
    throw std::invalid_argument("no such board");
  }
  return kProductIds[series][boardNumber - 1];
}

// outputCount_ is declared before states_ and so is initialised first, which lets it size the
// vector.
Firmware::Firmware(int series) : outputCount_(series == 0 ? 5 : 9), states_(outputCount_, 0x00) {}

WireReport Firmware::answer(const std::vector<std::uint8_t>& request) {
  const std::lock_guard<std::mutex> guard(lock_);
  WireReport reply{};
  const std::uint8_t command = byteAt(request, 0);
  reply[0] = command;
  switch (command) {
    case kReadState:
      reply[1] = outputCount_;
      std::copy(states_.begin(), states_.end(), reply.begin() + 2);
      break;
    case kWriteAll: {
      // Clamped to the outputs the board has: a count of 200 on a five-output board writes 5, and
      // a count of 3 leaves the last two as they were.
      const std::size_t count = std::min<std::size_t>(byteAt(request, 1), states_.size());
      for (std::size_t k = 0; k < count; ++k) states_[k] = byteAt(request, 2 + k);
      reply[1] = kAccepted;
      break;
    }
    case kWriteOne: {
      const std::size_t output = byteAt(request, 1);
      // The index counts from 0, so {0x33, 0x02, 0x01} sets the third output. An index past the
      // end changes no state.
      if (output < states_.size()) states_[output] = byteAt(request, 2);
      reply[1] = kAccepted;
      break;
    }
    default:
      reply[1] = kUnknownCommand;
      break;
  }
  return reply;
}

std::vector<std::uint8_t> Firmware::states() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return states_;
}

}  // namespace vm
