// A heap for the Windows platform's listing code that counts its blocks, can make any of them
// fail, and notes each allocation and release in a log. Linked into a test program in place of
// src/platform/windows/heap.cpp; the blocks themselves still come from the process heap.
#pragma once

#include <functional>
#include <string>

namespace counting_heap {

struct Counts {
  int obtained;  // blocks handed out
  int released;  // blocks given back
  int live;      // handed out and not given back
  int misuse;    // blocks given back twice or never handed out
};

Counts counts();
// Forgets every count, fault and log.
void reset();
// The `k`-th block asked for from now (0 = the next one) cannot be had.
void failBlock(int k);
// Where "HeapAlloc <bytes>", "HeapAlloc <bytes> (fault)" and "HeapFree <bytes>" lines go.
void setLog(std::function<void(const std::string&)> log);

}  // namespace counting_heap
