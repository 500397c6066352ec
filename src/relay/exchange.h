// One request carried through the relay: the state both sides of the relay
// share for it. The client connection that received the request owns it; the
// upstream connection refers to it while its upstream stream is open.
//
// Everything here runs on the relay's one thread, so nothing is locked.
#pragma once

#include <cstdint>
#include <string>

#include "relay/buffer.h"
#include "relay/headers.h"

namespace morrow::relay {

class ClientConn;
class Upstream;
struct Exchange;

// An exchange's place on one connection's list (see ExchangeList).
struct ExchangeLinks {
  Exchange* prev = nullptr;
  Exchange* next = nullptr;
};

struct Exchange {
  // The client side: its connection and stream (0 on plain HTTP/1.1).
  ClientConn* client = nullptr;
  int32_t clientStream = 0;
  ExchangeLinks clientLinks;  // the client connection's list

  // The upstream side while attached: its connection and stream.
  Upstream* upstream = nullptr;
  int32_t upstreamStream = 0;
  ExchangeLinks upstreamLinks;  // the upstream connection's list

  // The request as it goes upstream.
  std::string method;
  std::string path;  // path and query exactly as received
  Headers fields;
  size_t headSize = 0;  // the request head's list size so far (kMaxHeaderList)
  Ring requestBody;
  // Body bytes that came past the ring's room. Until a client has read the
  // relay's SETTINGS it may send HTTP/2's default window (65,535 bytes) on a
  // stream, twice the ring, and every byte flow control allowed goes
  // upstream. Drained into the ring as the ring drains.
  Ring requestSpill;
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
  Headers responseFields;
  Ring responseBody;
  Headers trailers;
  size_t blockSize = 0;  // the response header block being read: its list size so far
  bool blockTooLarge = false;  // the service went past kMaxHeaderList
  bool responseEnded = false;   // no body bytes will come after responseBody's
  bool responseBroken = false;  // ended without trailers: the stream broke
  bool clientDeferred = false;  // the client data source waits for bytes

  // Makes the exchange as new for the next request. Its strings and lists
  // keep their storage up to an ordinary request's size (kKeptHeadBytes);
  // storage grown past that by one large head is given back.
  void Reset(BufferPool& pool);
  static constexpr size_t kKeptHeadBytes = 4096;

  // Request body bytes from the client, kept in order: into the ring as far
  // as it has room, the rest into the spill. False, with nothing kept, when
  // both together have no room for them, which flow control never allows.
  bool PutRequestBody(BufferPool& pool, const uint8_t* data, size_t n);
  // Moves up to n request body bytes, in order, to `out`; returns how many.
  size_t TakeRequestBody(BufferPool& pool, uint8_t* out, size_t n);
  // Request body bytes waiting to go upstream.
  size_t requestBuffered() const { return requestBody.size() + requestSpill.size(); }
  // Drops every waiting request body byte and gives the blocks back;
  // returns how many bytes there were.
  size_t DropRequestBody(BufferPool& pool);

  // Releases every ring to the pool.
  void ReleaseBuffers(BufferPool& pool) {
    DropRequestBody(pool);
    responseBody.Release(pool);
  }
};

// The exchanges of one connection, linked through the exchanges themselves
// (`Links` names which of their two places), so that adding or removing one
// takes no allocation and no search. Both sides keep one: the client
// connection of the exchanges it received, the upstream connection of those
// attached to its streams.
template <ExchangeLinks Exchange::*Links>
class ExchangeList {
 public:
  bool empty() const { return head_ == nullptr; }
  // Some exchange on the list, or null when it is empty.
  Exchange* front() const { return head_; }

  // `ex` must be on no list of this kind.
  void PushFront(Exchange* ex) {
    ExchangeLinks& links = ex->*Links;
    links.prev = nullptr;
    links.next = head_;
    if (head_) (head_->*Links).prev = ex;
    head_ = ex;
  }

  // `ex` must be on this list.
  void Remove(Exchange* ex) {
    ExchangeLinks& links = ex->*Links;
    if (links.prev)
      (links.prev->*Links).next = links.next;
    else
      head_ = links.next;
    if (links.next) (links.next->*Links).prev = links.prev;
    links = {};
  }

 private:
  Exchange* head_ = nullptr;
};

}  // namespace morrow::relay
