// Fuzzes the tether's readers and its server with one input:
//  - the input as a datagram (ParseHeader), a body (Unmarshal) and a
//    connect payload (Strings);
//  - the input as a script of datagrams for one Server, so that the fuzzer
//    reaches sessions, acknowledgements and resends without first having to
//    find the magic. A script is a list of records
//      [op] [session] [seq] [next] [n] [n payload bytes]
//    where op's low three bits are the MsgID, bit 3 picks the sender's port
//    and bit 4 the stated version; session's low two bits are the SessionID;
//    seq and next are signed bytes. A cut-off last record is dropped.
// Invariants that must hold for any input abort the run when broken.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "tether/header.h"
#include "tether/message.h"
#include "tether/server.h"

namespace {

using namespace morrow::tether;

void check(bool ok) {
  if (!ok) std::abort();
}

void readers(std::string_view in) {
  auto d = ParseHeader(in);
  if (d) {
    check(d->header.Append({}, d->payload) == in);
  } else {
    check(d.error().Is(ErrShort) || d.error().Is(ErrMagic));
  }

  auto m = Unmarshal(in);
  if (m) {
    // What decodes re-encodes canonically: once more round gives the same.
    const std::string once = m->Marshal();
    auto again = Unmarshal(once);
    check(again.has_value() && *again == *m && again->Marshal() == once);
    (void)m->String();
  } else {
    check(m.error().Is(errProto));
  }

  size_t total = 0;
  for (const auto& s : Strings(in)) total += 4 + s.size();
  check(total <= in.size());
}

// Replies vary with the request so that sessions store and resend a few.
std::vector<Message> handler(const Message& req) {
  std::vector<Message> out;
  const size_t n = req.DataBytes.size() % 4;
  for (size_t i = 0; i < n; i++) {
    Message r = req;
    r.Tags["auth_token"] = "ticket";
    r.DataString += static_cast<char>('0' + i);
    out.push_back(std::move(r));
  }
  return out;
}

void server(std::string_view in) {
  // Every reply carries an "auth_token" tag: its record must show it masked.
  morrow::core::Logger log;
  log.AddSink([](std::string_view line) {
    if (line.find("msg=\"tether reply\"") != std::string_view::npos) {
      check(line.find("auth_token=\\\"***\\\"") != std::string_view::npos);
    }
  });
  Server s = NewServer(handler, &log);
  std::map<std::string, uint8_t> versions;  // the connect version per key
  const auto now = Server::Clock::time_point(std::chrono::milliseconds(1700000000000));

  auto run = [&](const Peer& from, std::string_view datagram) {
    auto sent = s.Handle(from, datagram, now);
    auto d = ParseHeader(datagram);
    if (!d) {
      check(sent.empty());
      return;
    }
    const std::string key = from.String() + "/" + std::to_string(d->header.SessionID);
    if (d->header.MsgID == kMsgConnect) versions.try_emplace(key, d->header.Version);
    auto v = versions.find(key);
    if (v == versions.end()) {
      check(sent.empty());
      return;
    }
    if (d->header.MsgID == kMsgAck) check(sent.size() <= 1);
    for (const auto& out : sent) {
      auto o = ParseHeader(out);
      check(o.has_value());
      check(o->header.Version == v->second);
      check(o->header.SessionID == d->header.SessionID);
      check(o->header.WindowSize == kWindowSize);
      check(o->header.Fragment == 0);
    }
  };

  // The raw input as one datagram from its own sender, after and before
  // a connect, so that any header it carries meets a live session.
  const Peer raw{"::1", 1};
  run(raw, in);
  if (auto d = ParseHeader(in)) {
    Header c = d->header;
    c.MsgID = kMsgConnect;
    run(raw, c.Append({}, {}));
    run(raw, in);
  }

  size_t pos = 0;
  while (in.size() - pos >= 5) {
    const auto op = static_cast<uint8_t>(in[pos]);
    const auto session = static_cast<uint8_t>(in[pos + 1]);
    const auto seq = static_cast<int8_t>(in[pos + 2]);
    const auto next = static_cast<int8_t>(in[pos + 3]);
    const size_t n = static_cast<uint8_t>(in[pos + 4]);
    pos += 5;
    if (in.size() - pos < n) break;
    Header h;
    h.MsgID = op & 7;
    h.Version = (op & 0x10) ? 2 : 1;
    h.SessionID = session & 3;
    h.Sequence = seq;
    h.NextExpected = next;
    h.DataLength = static_cast<uint16_t>(n);
    run(Peer{"127.0.0.1", static_cast<uint16_t>((op & 8) ? 5001 : 5000)},
        h.Append({}, in.substr(pos, n)));
    pos += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  readers(in);
  server(in);
  return 0;
}
