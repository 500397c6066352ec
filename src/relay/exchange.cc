#include "relay/exchange.h"

namespace morrow::relay {

namespace {

void reset(std::string& s, size_t keep) {
  if (s.capacity() > keep) std::string().swap(s);
  s.clear();
}

}  // namespace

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
