// A platform for measuring the core alone: it answers every call of src/platform/platform.h from
// fixed buffers, with no log, no lock and no heap, so what a benchmark times is the library.
// Not thread-safe: one benchmark thread at a time.
#pragma once

#include <cstdint>

namespace mirdane::bench {

// The listing becomes `foreignCount` interfaces of another HID device (a mouse receiver), then one
// five-output board answering as series 0, board 1. Channels already open stay usable.
void setLeanInterfaces(std::uint32_t foreignCount);

}  // namespace mirdane::bench
