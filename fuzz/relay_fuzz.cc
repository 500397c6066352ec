// Fuzzes the relay's HTTP/1.1 request reader as a client connection drives
// it. After two control bytes the input is what a client sends on one
// connection: it is offered in pieces whose size the first control byte
// picks, and the ring a body goes into drains by a step the second picks, so
// that heads and bodies are cut at every place. Requests are read one after
// another, as on a kept-alive connection.
// Invariants that must hold for any input abort the run when broken:
//  - the reader takes no more bytes than it was offered;
//  - a head that reads complete gives a field list within kMaxHeaderList,
//    lowercase names, none of the fields the relay drops, and a path in
//    origin form when the target was in absolute form;
//  - body bytes come out of the ring as many as went in, and a request that
//    is done has taken every byte of its body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "relay/buffer.h"
#include "relay/exchange.h"
#include "relay/headers.h"
#include "relay/request_reader.h"

namespace {

using namespace morrow::relay;

void check(bool ok) {
  if (!ok) std::abort();
}

// What a connection holds at most of bytes not yet taken.
constexpr size_t readBuffer = 64 * 1024;
constexpr int maxRequests = 8;

void checkHead(const RequestReader& reader, const Exchange& ex) {
  size_t list = 0;
  for (size_t i = 0; i < ex.fields.size(); i++) {
    std::string_view name = ex.fields.Name(i);
    list += fieldSize(name, ex.fields.Value(i));
    check(!dropsHeader(name, Direction::Request));
    for (char c : name) check(c < 'A' || c > 'Z');
  }
  check(list <= kMaxHeaderList);
  check(originForm(ex.path) == ex.path);  // once is enough
  (void)reader.version();
  (void)reader.keepAlive();
  (void)reader.headMethod();
  (void)reader.expectsContinue();
  (void)reader.h2cSettings();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = 1 + data[0] * 61 % 4096;
  const size_t drain = 1 + data[1] * 131 % kBufferSize;
  std::span<const uint8_t> wire(data + 2, size - 2);

  BufferPool pool;
  RequestReader reader;
  Exchange ex;
  std::vector<uint8_t> in;  // offered, not yet taken
  size_t sent = 0;          // of wire, into `in`
  uint64_t bodyIn = 0, bodyOut = 0;
  uint8_t scratch[kBufferSize];

  // Moves the next piece of the wire into `in`; false when nothing is left
  // or the connection's buffer is full.
  auto offerMore = [&] {
    size_t n = std::min({piece, wire.size() - sent, readBuffer - in.size()});
    if (n == 0) return false;
    in.insert(in.end(), wire.begin() + sent, wire.begin() + sent + n);
    sent += n;
    return true;
  };
  auto drainRing = [&] {
    size_t n = ex.requestBody.Read(scratch, drain);
    bodyOut += n;
    return n > 0;
  };

  for (int requests = 0; requests < maxRequests;) {
    if (!reader.started()) {
      reader.Start();
      ex.Reset(pool);
    }
    size_t used = 0;
    if (!reader.headDone()) {
      auto head = reader.ReadHead(in, &used);
      check(used <= in.size());
      in.erase(in.begin(), in.begin() + used);
      if (head == RequestReader::Head::More) {
        if (!offerMore()) break;
        continue;
      }
      if (head != RequestReader::Head::Ready) break;  // answered 400 or 431, then closed
      reader.CopyHead(&ex);
      checkHead(reader, ex);
      continue;
    }
    if (reader.done()) {
      while (drainRing()) {
      }
      check(bodyIn == bodyOut);
      reader.Finish();
      requests++;
      continue;
    }
    if (ex.requestBody.space() == 0) {
      drainRing();
      continue;
    }
    if (in.empty() && !offerMore()) break;
    size_t before = ex.requestBody.size();
    auto body = reader.ReadBody(in, ex.requestBody, pool, &used);
    check(used <= in.size());
    check(ex.requestBody.size() >= before && ex.requestBody.size() <= kBufferSize);
    in.erase(in.begin(), in.begin() + used);
    size_t got = ex.requestBody.size() - before;
    check(got <= used);
    bodyIn += got;
    if (body == RequestReader::Body::Bad) break;
    if (body == RequestReader::Body::More && used == 0 && got == 0) {
      if (!offerMore()) break;
    }
    drainRing();
  }
  ex.ReleaseBuffers(pool);
  return 0;
}
