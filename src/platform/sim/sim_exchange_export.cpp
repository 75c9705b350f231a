// The simulated library's extra export: the exchange observer in C terms.
#include <string>

#include "mirdane_sim.h"
#include "platform/sim/sim_world.h"
#include "text/utf_conversion.h"

// Wraps a C callback and its context in the simulator's observer; a null callback removes it. The
// context is kept as a bare pointer, so it must stay valid while observed.
extern "C" MIRDANE_API void MIRDANE_CALL
mirdaneSimObserveExchanges(MirdaneSimExchangeObserver observer, void* context) {
  if (observer == nullptr) {
    mirdane::sim::setExchangeObserver(nullptr);
    return;
  }
  mirdane::sim::setExchangeObserver([observer, context](const mirdane::sim::Exchange& exchange) {
    const std::string path = mirdane::text::toUtf8(exchange.path);
    // The path's text lasts only for this call; a missing reply arrives as null with length 0.
    observer(context, path.c_str(), exchange.request.data(),
             static_cast<std::int32_t>(exchange.request.size()),
             exchange.reply.empty() ? nullptr : exchange.reply.data(),
             static_cast<std::int32_t>(exchange.reply.size()));
  });
}
