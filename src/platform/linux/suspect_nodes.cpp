#include "platform/linux/suspect_nodes.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>

namespace mirdane::platform {

namespace {

// Plain data and a mutex, so nothing here is destroyed before the unload code has run.
std::mutex gLock;
dev_t* gNodes = nullptr;
std::size_t gCount = 0;
std::size_t gRoom = 0;
// The record could not grow: every node counts as suspect from then on, which costs helper
// threads but forgets none.
bool gEveryNode = false;
// Whether any node was ever marked: until one is, a healthy channel's write takes no lock to
// learn that its node is not suspect.
std::atomic<bool> gAnyNode{false};

bool holds(dev_t node) {
  return gEveryNode || std::find(gNodes, gNodes + gCount, node) != gNodes + gCount;
}

}  // namespace

void markNodeSuspect(dev_t node) noexcept {
  if (node == 0) return;
  const std::lock_guard<std::mutex> hold(gLock);
  gAnyNode.store(true, std::memory_order_release);
  if (holds(node)) return;
  if (gCount == gRoom) {
    const std::size_t room = gRoom == 0 ? 16 : 2 * gRoom;
    auto* const grown = new (std::nothrow) dev_t[room];
    if (grown == nullptr) {
      gEveryNode = true;
      return;
    }
    std::copy(gNodes, gNodes + gCount, grown);
    delete[] gNodes;
    gNodes = grown;
    gRoom = room;
  }
  gNodes[gCount++] = node;
}

bool isNodeSuspect(dev_t node) noexcept {
  if (node == 0 || !gAnyNode.load(std::memory_order_acquire)) return false;
  const std::lock_guard<std::mutex> hold(gLock);
  return holds(node);
}

void forgetSuspectNodes() noexcept {
  const std::lock_guard<std::mutex> hold(gLock);
  delete[] gNodes;
  gNodes = nullptr;
  gCount = 0;
  gRoom = 0;
  gEveryNode = false;
  gAnyNode.store(false, std::memory_order_release);
}

}  // namespace mirdane::platform
