// The five functions (and the exchange observer) of the simulated library linked into a test, as
// the programs hold the library they load at run time.
#pragma once

#include "common/board_library.h"
#include "mirdane.h"
#include "mirdane_sim.h"

namespace mirdane::test_support {

inline common::BoardLibrary linkedSimulatedLibrary() {
  common::BoardLibrary library;
  library.open = &openMirdane;
  library.close = &closeMirdane;
  library.writeOne = &writeRelayOutput;
  library.writeAll = &writeRelayOutputAll;
  library.read = &readRelayData;
  library.observeExchanges = &mirdaneSimObserveExchanges;
  return library;
}

}  // namespace mirdane::test_support
