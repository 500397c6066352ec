#include "companion/relay_exchange.h"

#include <cstdlib>

#include "companion/relay.h"
#include "companion/relay_server.h"
#include "core/text.h"

namespace morrow::companion {

RelayBufferPool::~RelayBufferPool() {
  for (uint8_t* block : free_) std::free(block);
}

uint8_t* RelayBufferPool::Acquire() {
  if (free_.empty()) return static_cast<uint8_t*>(std::malloc(relayBufferSize));
  uint8_t* block = free_.back();
  free_.pop_back();
  return block;
}

void RelayBufferPool::Release(uint8_t* block) {
  if (free_.size() < keep) {
    free_.push_back(block);
    return;
  }
  std::free(block);
}

bool relayDropsHeader(std::string_view name) {
  for (auto hop : hopHeaders)
    if (core::EqualFold(name, hop)) return true;
  return core::EqualFold(name, "Te") || core::EqualFold(name, "Host") ||
         core::EqualFold(name, "HTTP2-Settings");
}

void relaySetUnreachable(RelayExchange* ex) {
  ex->reply = RelayExchange::Reply::Headers;
  ex->status = 200;
  ex->responseFields.Clear();
  ex->responseFields.Add("content-type", "application/grpc");
  ex->trailers.Clear();
  ex->trailers.Add("grpc-status", relayUnreachableStatus);
  ex->trailers.Add("grpc-message", relayUnreachableMessage);
  ex->responseEnded = true;
  ex->responseBroken = false;
}

void relaySetBadGateway(RelayExchange* ex, RelayBufferPool& pool, std::string_view text) {
  ex->reply = RelayExchange::Reply::Headers;
  ex->status = 502;
  ex->responseFields.Clear();
  ex->responseFields.Add("content-type", "text/plain; charset=utf-8");
  ex->trailers.Clear();
  text = text.substr(0, std::min(text.size(), ex->responseBody.space()));
  ex->responseBody.Write(pool, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  ex->responseEnded = true;
  ex->responseBroken = false;
}

void RelayExchange::Reset(RelayBufferPool& pool) {
  ReleaseBuffers(pool);
  client = nullptr;
  clientStream = 0;
  clientPrev = clientNext = nullptr;
  upstream = nullptr;
  upstreamStream = 0;
  upPrev = upNext = nullptr;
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

}  // namespace morrow::companion
