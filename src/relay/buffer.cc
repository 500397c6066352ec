/*
 * Keeps freed blocks on a stack for reuse, up to keep of them, and frees the rest.
 */
#include "relay/buffer.h"

#include <cstdlib>

namespace morrow::relay {

BufferPool::~BufferPool() { Clear(); }

void BufferPool::Clear() {
  for (uint8_t* block : free_) std::free(block);
  // Swapping with an empty vector also returns the vector's own capacity.
  std::vector<uint8_t*>().swap(free_);
}

uint8_t* BufferPool::Acquire() {
  // An empty pool allocates a fresh block.
  if (free_.empty()) return static_cast<uint8_t*>(std::malloc(kBufferSize));
  uint8_t* block = free_.back();
  free_.pop_back();
  return block;
}

void BufferPool::Release(uint8_t* block) {
  if (free_.size() < keep) {
    free_.push_back(block);
    return;
  }
  std::free(block);
}

}  // namespace morrow::relay
