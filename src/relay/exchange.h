// One request carried through the relay: the state both sides of the relay
// share for it. The client connection that received the request owns it; the
// upstream connection refers to it while its upstream stream is open.
//
// Everything here runs on the relay's one thread, so nothing is locked.
#pragma once

#include <cstdint>
#include <string>

#include "companion/relay_buffer.h"
#include "companion/relay_headers.h"
#include "core/error.h"

namespace morrow::companion {

class RelayClientConn;
class RelayUpstream;

// The texts of the reply a client gets when the service cannot be reached.
inline constexpr std::string_view relayUnreachableStatus = "14";
inline constexpr std::string_view relayUnreachableMessage =
    "the Oru: Morrow login service is unreachable";

struct RelayExchange {
  // The client side: its connection and stream (0 on plain HTTP/1.1).
  RelayClientConn* client = nullptr;
  int32_t clientStream = 0;
  RelayExchange* clientPrev = nullptr;  // the client connection's list
  RelayExchange* clientNext = nullptr;

  // The upstream side while attached: its connection and stream.
  RelayUpstream* upstream = nullptr;
  int32_t upstreamStream = 0;
  RelayExchange* upPrev = nullptr;  // the upstream connection's list
  RelayExchange* upNext = nullptr;

  // The request as it goes upstream.
  std::string method;
  std::string path;  // path and query exactly as received
  RelayHeaders fields;
  RelayRing requestBody;
  bool requestEnded = false;      // the client sent its last byte
  bool upstreamDeferred = false;  // the upstream data source waits for bytes

  // The response as it goes back to the client.
  enum class Reply : uint8_t {
    Waiting,   // nothing yet
    Headers,   // status and fields are ready to go to the client
  };
  Reply reply = Reply::Waiting;
  bool replySent = false;  // the client side has written the head
  int status = 0;
  RelayHeaders responseFields;
  RelayRing responseBody;
  RelayHeaders trailers;
  bool responseEnded = false;   // no body bytes will come after responseBody's
  bool responseBroken = false;  // ended without trailers: the stream broke
  bool clientDeferred = false;  // the client data source waits for bytes

  // Makes the exchange as new, keeping the capacity of its strings and
  // lists for the next request.
  void Reset(RelayBufferPool& pool);

  // Releases both rings to the pool.
  void ReleaseBuffers(RelayBufferPool& pool) {
    requestBody.Release(pool);
    responseBody.Release(pool);
  }
};

}  // namespace morrow::companion
