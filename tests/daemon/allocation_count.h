// Every allocation through operator new in the daemon's test program, counted, so that a test can
// show that a call makes none. The replacement operators live in a file of their own: seen beside
// a caller, GCC takes their malloc and free for a mismatched pair.
#pragma once

#include <atomic>
#include <cstddef>

extern std::atomic<std::size_t> gAllocations;
