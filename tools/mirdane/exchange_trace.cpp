/*
 * Registers a static callback with the library for the object's lifetime, passing `this` as its
 * context. The callback notes the path of a board that answered and, given a stream, prints the
 * request and its reply in hex.
 */
#include "exchange_trace.h"

#include <vector>

#include "report_text.h"

namespace mirdane::cli {

ExchangeTrace::ExchangeTrace(const common::BoardLibrary& library, std::ostream* trace)
    : library_(library), trace_(trace) {
  if (library_.observeExchanges != nullptr) library_.observeExchanges(&onExchange, this);
}

ExchangeTrace::~ExchangeTrace() {
  // Unregisters first: the library would otherwise keep calling back with a pointer to a destroyed
  // object.
  if (library_.observeExchanges != nullptr) library_.observeExchanges(nullptr, nullptr);
}

void MIRDANE_CALL ExchangeTrace::onExchange(void* context, const char* path, const uint8_t* request,
                                            int32_t requestLength, const uint8_t* reply,
                                            int32_t replyLength) {
  ExchangeTrace& self = *static_cast<ExchangeTrace*>(context);
  // An exchange without a reply leaves the earlier path standing; this runs before the stream
  // check, so the path is kept without tracing too.
  if (reply != nullptr && replyLength > 0) self.lastAnswerPath_ = path;
  if (self.trace_ == nullptr) return;
  const std::vector<std::uint8_t> sent(request, request + requestLength);
  *self.trace_ << requestName(sent) << "  " << path << "\n  -> " << hexBytes(sent) << "\n  <- "
               << (reply == nullptr || replyLength <= 0
                       ? std::string("(no reply)")
                       : hexBytes(std::vector<std::uint8_t>(reply, reply + replyLength)))
               << std::endl;
}

}  // namespace mirdane::cli
