// The relay's body buffers: one fixed 32,768-byte ring per direction of a
// stream, taken from a pool so that a busy relay allocates none per request.
//
// The relay advertises a per-stream flow-control window of exactly the ring's
// size and grants window only for bytes that have left the ring, so a peer can
// never send more than fits: a slow reader on one side stalls the writer on
// the other instead of making the relay buffer without bound. (A client that
// has not yet read that window may send HTTP/2's default one; one more ring
// takes the rest, see Exchange::requestSpill.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

namespace morrow::relay {

inline constexpr size_t kBufferSize = 32768;

// The connection-level receive window on both sides: large enough that
// stalled streams, each holding at most one ring's worth, never block the
// others.
inline constexpr int32_t kConnectionWindow = 1 << 30;

// Free 32 KiB blocks, kept for reuse up to a bound. One thread only.
class BufferPool {
 public:
  BufferPool() = default;
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  uint8_t* Acquire();
  void Release(uint8_t* block);
  // Gives every block kept for reuse back to the system.
  void Clear();

 private:
  static constexpr size_t keep = 512;  // 16 MiB at most lies idle
  std::vector<uint8_t*> free_;
};

// A ring of kBufferSize bytes whose block is taken on first write and
// given back by Release (or when the ring is moved out of use).
class Ring {
 public:
  size_t size() const { return size_; }
  size_t space() const { return kBufferSize - size_; }
  bool empty() const { return size_ == 0; }

  // Appends n <= space() bytes.
  void Write(BufferPool& pool, const uint8_t* data, size_t n) {
    if (n == 0) return;
    if (!block_) block_ = pool.Acquire();
    size_t tail = (head_ + size_) % kBufferSize;
    size_t first = std::min(n, kBufferSize - tail);
    std::memcpy(block_ + tail, data, first);
    std::memcpy(block_, data + first, n - first);
    size_ += n;
  }

  // Moves up to n bytes out to `out`; returns how many.
  size_t Read(uint8_t* out, size_t n) {
    n = std::min(n, size_);
    if (n == 0) return 0;
    size_t first = std::min(n, kBufferSize - head_);
    std::memcpy(out, block_ + head_, first);
    std::memcpy(out + first, block_, n - first);
    Drop(n);
    return n;
  }

  // The readable bytes as at most two contiguous pieces.
  const uint8_t* Front(size_t* n) const {
    *n = std::min(size_, kBufferSize - head_);
    return block_ + head_;
  }
  void Drop(size_t n) {
    size_ -= n;
    head_ = size_ == 0 ? 0 : (head_ + n) % kBufferSize;
  }

  // The writable space as one contiguous piece (taking a block if needed),
  // then Commit what was written into it.
  uint8_t* Back(BufferPool& pool, size_t* n) {
    if (!block_) block_ = pool.Acquire();
    size_t tail = (head_ + size_) % kBufferSize;
    *n = tail >= head_ && size_ != kBufferSize ? kBufferSize - tail : head_ - tail;
    if (size_ == kBufferSize) *n = 0;
    return block_ + tail;
  }
  void Commit(size_t n) { size_ += n; }

  // Gives the block back; the ring is empty afterwards.
  void Release(BufferPool& pool) {
    if (block_) pool.Release(block_);
    block_ = nullptr;
    head_ = size_ = 0;
  }

 private:
  uint8_t* block_ = nullptr;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace morrow::relay
