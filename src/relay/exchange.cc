/*
 * Carries a request body through two buffers: requestBody, the ring upstream reads from, and
 * requestSpill, which takes bytes that arrive while the ring is full. Bytes stay in their arrival
 * order across both. Reset clears an exchange so it can be reused.
 */
#include "relay/exchange.h"

#include <algorithm>

namespace morrow::relay {

namespace {

void reset(std::string& s, size_t keep) {
  // Oversized string capacity is dropped, so a reused exchange does not keep a large head's
  // memory.
  if (s.capacity() > keep) std::string().swap(s);
  s.clear();
}

}  // namespace

bool Exchange::PutRequestBody(BufferPool& pool, const uint8_t* data, size_t n) {
  // Once anything sits in the spill, new bytes also go there to stay behind it. For example, ring
  // space 100, an empty spill and n 150 put 100 in the ring and 50 in the spill, or nothing at all
  // if the spill has less than 50 room.
  size_t direct = requestSpill.empty() ? std::min(n, requestBody.space()) : 0;
  if (n - direct > requestSpill.space()) return false;
  requestBody.Write(pool, data, direct);
  requestSpill.Write(pool, data + direct, n - direct);
  return true;
}

size_t Exchange::TakeRequestBody(BufferPool& pool, uint8_t* out, size_t n) {
  size_t got = requestBody.Read(out, n);
  // Refills the ring from the spill after each read, oldest bytes first.
  while (!requestSpill.empty() && requestBody.space() > 0) {
    size_t piece;
    const uint8_t* p = requestSpill.Front(&piece);
    piece = std::min(piece, requestBody.space());
    requestBody.Write(pool, p, piece);
    requestSpill.Drop(piece);
  }
  if (requestSpill.empty()) requestSpill.Release(pool);
  return got;
}

size_t Exchange::DropRequestBody(BufferPool& pool) {
  // The count is taken before the buffers are released, so the caller learns how many bytes were
  // discarded.
  size_t n = requestBuffered();
  requestBody.Release(pool);
  requestSpill.Release(pool);
  return n;
}

void Exchange::Reset(BufferPool& pool) {
  ReleaseBuffers(pool);
  client = nullptr;
  clientStream = 0;
  clientLinks = {};
  upstream = nullptr;
  upstreamStream = 0;
  upstreamLinks = {};
  reset(method, kKeptHeadBytes);
  reset(path, kKeptHeadBytes);
  fields.Reset(kKeptHeadBytes);
  headSize = 0;
  requestEnded = false;
  upstreamDeferred = false;
  reply = Reply::Waiting;
  replySent = false;
  status = 0;
  responseFields.Reset(kKeptHeadBytes);
  trailers.Reset(kKeptHeadBytes);
  blockSize = 0;
  blockTooLarge = false;
  responseEnded = false;
  responseBroken = false;
  clientDeferred = false;
}

}  // namespace morrow::relay
