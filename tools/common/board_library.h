// The library the program drives boards through, as five function pointers (and the simulated
// library's exchange observer). The program fills it from a library loaded at run time
// (library_loader.h); tests fill it from the simulated library linked in.
#pragma once

#include <functional>
#include <string>

#include "mirdane.h"
#include "mirdane_sim.h"

namespace mirdane::common {

struct BoardLibrary {
  decltype(&openMirdane) open = nullptr;
  decltype(&closeMirdane) close = nullptr;
  decltype(&writeRelayOutput) writeOne = nullptr;
  decltype(&writeRelayOutputAll) writeAll = nullptr;
  decltype(&readRelayData) read = nullptr;
  // Only the simulated library exports it; nullptr for the real ones.
  decltype(&mirdaneSimObserveExchanges) observeExchanges = nullptr;
};

// Fills a BoardLibrary through `symbol` (the address of an exported function by name, or
// nullptr). The observer is looked up only when `simulated`. Returns the name of the first
// function missing, or "" when all were found.
std::string resolveBoardLibrary(const std::function<void*(const char*)>& symbol, bool simulated,
                                BoardLibrary& library);

}  // namespace mirdane::common
