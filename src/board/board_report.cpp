/*
 * Each builder starts from a report full of filler and overwrites only the bytes its command uses;
 * the two checks look only at reply bytes 1 and 2.
 */
#include "board/board_report.h"

#include "board/board_tables.h"

namespace mirdane {

namespace {

BoardReport request(std::uint8_t command) {
  BoardReport report;
  report.bytes.fill(kFiller);
  report.bytes[0] = 0x00;
  report.bytes[1] = command;
  return report;
}

}  // namespace

BoardReport probeRequest() { return request(CMD_READ_STATE); }

BoardReport readStateRequest(std::int32_t series) {
  BoardReport report = request(CMD_READ_STATE);
  report.bytes[2] = outputCount(series);
  return report;
}

BoardReport writeAllRequest(const std::uint8_t* values, std::uint8_t count) {
  BoardReport report = request(CMD_WRITE_ALL);
  report.bytes[2] = count;
  // The caller has already matched `count` to the series, so at most nine values land here, in
  // bytes 3 to 11.
  for (std::size_t k = 0; k < count; ++k) report.bytes[3 + k] = values[k];
  return report;
}

BoardReport writeOneRequest(std::int32_t output, bool on) {
  BoardReport report = request(CMD_WRITE_ONE);
  // Callers number outputs from 1, the board from 0: output 9 is sent as 08.
  report.bytes[2] = static_cast<std::uint8_t>(output - 1);
  report.bytes[3] = on ? 0x01 : 0x00;
  return report;
}

bool isStateReply(const BoardReport& reply, std::int32_t series) {
  return reply.bytes[1] == CMD_READ_STATE && reply.bytes[2] == outputCount(series);
}

bool isAcceptedReply(const BoardReport& reply, std::uint8_t command) {
  return reply.bytes[1] == command && reply.bytes[2] == kStatusAccepted;
}

}  // namespace mirdane
