// writeRelayOutput, writeRelayOutputAll and readRelayData: one exchange each on an open board.
#include <cstring>
#include <mutex>

#include "api/boundary.h"
#include "api/handle_rule.h"
#include "board/board_report.h"
#include "board/exchange.h"
#include "mirdane.h"

using namespace mirdane;

namespace {

// Runs one exchange on the board's channel if the handle rule accepts `handle`. False when it
// does not, or when the exchange failed. The only part of these calls that can throw (taking the
// board's lock), so the only one guarded.
bool exchangeWithBoard(MirdaneHandle handle, int32_t series, int32_t boardNumber,
                       const BoardReport& request, BoardReport& reply) {
  return guardBoundary(false, [&] {
    const std::lock_guard<std::mutex> board(boardLock(series, boardNumber));
    BoardSlot& slot = slotAt(series, boardNumber);
    return acceptsHandle(slot, handle) && exchange(slot.channel, request, reply);
  });
}

}  // namespace

extern "C" MIRDANE_API int32_t MIRDANE_CALL writeRelayOutput(MirdaneHandle handle, int32_t series,
                                                             int32_t boardNumber, int32_t output,
                                                             uint8_t state) {
  if (!isBoardAddress(series, boardNumber)) return -1;
  if (output < 1 || output > outputCount(series)) return -1;
  BoardReport reply;
  if (!exchangeWithBoard(handle, series, boardNumber, writeOneRequest(output, state != 0), reply)) {
    return -1;
  }
  return isAcceptedReply(reply, CMD_WRITE_ONE) ? 0 : -1;
}

extern "C" MIRDANE_API int32_t MIRDANE_CALL writeRelayOutputAll(MirdaneHandle handle,
                                                                int32_t series, int32_t boardNumber,
                                                                uint8_t* values, int32_t count) {
  if (!isBoardAddress(series, boardNumber)) return -1;
  if (count != outputCount(series) || values == nullptr) return -1;
  // The caller's array is normalised in place even if the handle is then refused.
  for (int32_t k = 0; k < count; ++k) values[k] = values[k] != 0 ? 1 : 0;
  BoardReport reply;
  if (!exchangeWithBoard(handle, series, boardNumber,
                         writeAllRequest(values, static_cast<uint8_t>(count)), reply)) {
    return -1;
  }
  return isAcceptedReply(reply, CMD_WRITE_ALL) ? 0 : -1;
}

extern "C" MIRDANE_API int32_t MIRDANE_CALL readRelayData(MirdaneHandle handle, int32_t series,
                                                          int32_t boardNumber, uint8_t* buffer,
                                                          int32_t length) {
  if (!isBoardAddress(series, boardNumber)) return -1;
  if (length < 1 || length > outputCount(series) || buffer == nullptr) return -1;
  const auto bytes = static_cast<std::size_t>(length);
  // Cleared before the handle check, so a failed call always leaves zeros.
  std::memset(buffer, 0, bytes);
  BoardReport reply;
  if (!exchangeWithBoard(handle, series, boardNumber, readStateRequest(series), reply) ||
      !isStateReply(reply, series)) {
    return -1;
  }
  std::memcpy(buffer, reply.bytes.data() + kFirstStateByte, bytes);
  return 0;
}
