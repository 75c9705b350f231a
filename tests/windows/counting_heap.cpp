/*
 * Serves the platform code's block requests from the process heap while keeping a record of live
 * blocks, planned failures and counts. The test controls and the two platform functions share the
 * one State, and each holds its lock for the whole call. The log callback therefore runs under
 * that lock and must not call back into this heap, or it would deadlock.
 */
#include "counting_heap.h"

#include <windows.h>

#include <map>
#include <mutex>
#include <set>

#include "platform/windows/heap.h"

namespace counting_heap {
namespace {

struct State {
  std::mutex lock;
  Counts counts{};
  std::map<void*, std::size_t> live;  // block -> bytes
  int asked = 0;
  std::set<int> failing;  // absolute request numbers
  std::function<void(const std::string&)> log;
};

State& state() {
  static State instance;
  return instance;
}

}  // namespace

Counts counts() {
  State& s = state();
  const std::lock_guard<std::mutex> guard(s.lock);
  Counts c = s.counts;
  c.live = static_cast<int>(s.live.size());
  return c;
}

void reset() {
  State& s = state();
  const std::lock_guard<std::mutex> guard(s.lock);
  // Blocks still live are freed here, so no pointer obtained before a reset may be used after it.
  for (const auto& [block, bytes] : s.live) HeapFree(GetProcessHeap(), 0, block);
  s.counts = {};
  s.live.clear();
  s.asked = 0;
  s.failing.clear();
  s.log = nullptr;
}

void failBlock(int k) {
  State& s = state();
  const std::lock_guard<std::mutex> guard(s.lock);
  if (k >= 0) s.failing.insert(s.asked + k);
}

void setLog(std::function<void(const std::string&)> log) {
  State& s = state();
  const std::lock_guard<std::mutex> guard(s.lock);
  s.log = std::move(log);
}

}  // namespace counting_heap

namespace mirdane::platform::windows {

void* obtainBlock(std::size_t bytes) noexcept {
  counting_heap::State& s = counting_heap::state();
  const std::lock_guard<std::mutex> guard(s.lock);
  // Every request uses up a number, even one that fails. With asked at 3, failBlock(1) stores 4,
  // so the second request from then fails; erasing the number makes the fault strike once.
  const bool fail = s.failing.erase(s.asked++) > 0;
  if (s.log) s.log("HeapAlloc " + std::to_string(bytes) + (fail ? " (fault)" : ""));
  if (fail) return nullptr;
  void* block = HeapAlloc(GetProcessHeap(), 0, bytes);
  if (block == nullptr) return nullptr;
  s.live[block] = bytes;
  ++s.counts.obtained;
  return block;
}

void releaseBlock(void* block) noexcept {
  counting_heap::State& s = counting_heap::state();
  const std::lock_guard<std::mutex> guard(s.lock);
  const auto found = s.live.find(block);
  // A null, foreign or already released pointer is not in the map, so it is counted and never
  // reaches HeapFree.
  if (found == s.live.end()) {
    ++s.counts.misuse;
    return;
  }
  if (s.log) s.log("HeapFree " + std::to_string(found->second));
  s.live.erase(found);
  HeapFree(GetProcessHeap(), 0, block);
  ++s.counts.released;
}

}  // namespace mirdane::platform::windows
