// Watching the simulated library's exchanges: --trace prints each report in hex, and list learns
// the device path of the board that answered last. The real libraries offer no observer; there
// nothing is printed and no path is known.
#pragma once

#include <ostream>
#include <string>

#include "common/board_library.h"

namespace mirdane::cli {

class ExchangeTrace {
 public:
  // Observes `library`'s exchanges until destroyed; prints them to `trace` unless it is nullptr.
  ExchangeTrace(const common::BoardLibrary& library, std::ostream* trace);
  ~ExchangeTrace();
  ExchangeTrace(const ExchangeTrace&) = delete;
  ExchangeTrace& operator=(const ExchangeTrace&) = delete;

  // The device path of the board that answered last; "" when none did or the library cannot tell.
  const std::string& lastAnswerPath() const { return lastAnswerPath_; }

 private:
  static void MIRDANE_CALL onExchange(void* context, const char* path, const uint8_t* request,
                                      int32_t requestLength, const uint8_t* reply,
                                      int32_t replyLength);

  const common::BoardLibrary& library_;
  std::ostream* trace_;
  std::string lastAnswerPath_;
};

}  // namespace mirdane::cli
