// Heap blocks for the listing code of the Windows platform. heap.cpp takes them from the process
// heap; a test program may link a heap of its own in place of heap.cpp, to count the blocks and
// make any of them fail.
#pragma once

#include <cstddef>

namespace mirdane::platform::windows {

// A block of `bytes` bytes, or nullptr when there is no memory. Every block obtained is released
// exactly once.
void* obtainBlock(std::size_t bytes) noexcept;
void releaseBlock(void* block) noexcept;

// A heap block released exactly once when its scope ends.
class HeapBlock {
 public:
  explicit HeapBlock(std::size_t bytes) noexcept : block_(obtainBlock(bytes)) {}
  ~HeapBlock() {
    if (block_ != nullptr) releaseBlock(block_);
  }
  HeapBlock(const HeapBlock&) = delete;
  HeapBlock& operator=(const HeapBlock&) = delete;

  // nullptr when there was no memory.
  void* get() const { return block_; }

 private:
  void* block_;
};

}  // namespace mirdane::platform::windows
