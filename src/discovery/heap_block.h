// A heap block from the platform, released exactly once when its scope ends.
#pragma once

#include <cstddef>

#include "platform/platform.h"

namespace mirdane {

class HeapBlock {
 public:
  explicit HeapBlock(std::size_t bytes) : block_(platform::obtainBlock(bytes)) {}
  ~HeapBlock() {
    if (block_ != nullptr) platform::releaseBlock(block_);
  }
  HeapBlock(const HeapBlock&) = delete;
  HeapBlock& operator=(const HeapBlock&) = delete;

  // nullptr when the platform had no memory.
  void* get() const { return block_; }

 private:
  void* block_;
};

}  // namespace mirdane
