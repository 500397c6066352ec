#include "relay/exchange.h"

namespace morrow::relay {

void Exchange::Reset(BufferPool& pool) {
  ReleaseBuffers(pool);
  client = nullptr;
  clientStream = 0;
  clientLinks = {};
  upstream = nullptr;
  upstreamStream = 0;
  upstreamLinks = {};
  method.clear();
  path.clear();
  fields.Clear();
  requestEnded = false;
  upstreamDeferred = false;
  reply = Reply::Waiting;
  replySent = false;
  status = 0;
  responseFields.Clear();
  trailers.Clear();
  responseEnded = false;
  responseBroken = false;
  clientDeferred = false;
}

}  // namespace morrow::relay
