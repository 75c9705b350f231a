// Counts the heap allocations the benchmark process makes: malloc, calloc and realloc are
// replaced in the benchmark binary (forwarding to glibc's own), and operator new takes its memory
// from the counted malloc.
#pragma once

#include <cstdint>

namespace mirdane::bench {

// Allocations since the process started.
std::uint64_t allocationsSoFar();

}  // namespace mirdane::bench
