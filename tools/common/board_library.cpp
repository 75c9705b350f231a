/*
 * Looks up the library's functions by exported name and stores them as typed pointers, stopping at
 * the first one missing, so the fields after it keep their earlier values.
 */
#include "common/board_library.h"

namespace mirdane::common {
namespace {

template <typename Function>
bool resolve(const std::function<void*(const char*)>& symbol, const char* name,
             Function& function) {
  // The type comes from the field passed in, so name and field must belong together; the compiler
  // cannot check that.
  function = reinterpret_cast<Function>(symbol(name));
  return function != nullptr;
}

}  // namespace

std::string resolveBoardLibrary(const std::function<void*(const char*)>& symbol, bool simulated,
                                BoardLibrary& library) {
  if (!resolve(symbol, "openMirdane", library.open)) return "openMirdane";
  if (!resolve(symbol, "closeMirdane", library.close)) return "closeMirdane";
  if (!resolve(symbol, "writeRelayOutput", library.writeOne)) return "writeRelayOutput";
  if (!resolve(symbol, "writeRelayOutputAll", library.writeAll)) return "writeRelayOutputAll";
  if (!resolve(symbol, "readRelayData", library.read)) return "readRelayData";
  // When simulated is false the lookup is skipped and observeExchanges is left as it was.
  if (simulated && !resolve(symbol, "mirdaneSimObserveExchanges", library.observeExchanges)) {
    return "mirdaneSimObserveExchanges";
  }
  return "";
}

}  // namespace mirdane::common
