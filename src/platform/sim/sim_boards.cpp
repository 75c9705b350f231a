// How a simulated board answers a request: the protocol of the relay boards, plus the
// misbehaviours a BoardBehaviour asks for.
#include <algorithm>

#include "platform/sim/sim_state.h"

namespace mirdane::sim::detail {

namespace {

// The protocol written out again here on purpose, not taken from the core's board_report.h: the
// simulated boards check the core's reports against an independent reading of the protocol.
constexpr std::size_t kReportBytes = 65;
constexpr std::uint8_t kReadState = 0x31;
constexpr std::uint8_t kWriteAll = 0x32;
constexpr std::uint8_t kWriteOne = 0x33;

std::uint8_t byteAt(const Report& report, std::size_t index) {
  return index < report.size() ? report[index] : 0xFF;
}

}  // namespace

Report answer(Board& board, const Report& request) {
  Report reply(kReportBytes, 0x00);
  const BoardBehaviour& how = board.behaviour;
  const std::uint8_t command = byteAt(request, 1);
  reply[0] = how.reportId;
  reply[1] = static_cast<std::uint8_t>(command + how.echoOffset);

  switch (command) {
    case kReadState: {
      const int count = how.reportedOutputCount >= 0 ? how.reportedOutputCount : board.outputCount;
      reply[2] = static_cast<std::uint8_t>(count);
      for (std::size_t k = 0; k < board.states.size() && 3 + k < kReportBytes; ++k) {
        reply[3 + k] = board.states[k];
      }
      break;
    }
    case kWriteAll: {
      const std::size_t count = std::min<std::size_t>(byteAt(request, 2), board.states.size());
      for (std::size_t k = 0; k < count; ++k) board.states[k] = byteAt(request, 3 + k);
      reply[2] = how.status;
      break;
    }
    case kWriteOne: {
      const std::size_t output = byteAt(request, 2);
      if (output < board.states.size()) board.states[output] = byteAt(request, 3);
      reply[2] = how.status;
      break;
    }
    default:
      reply[2] = 0x01;  // not a command this board knows
      break;
  }
  return reply;
}

}  // namespace mirdane::sim::detail
