#include "tether/server.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"

namespace morrow::tether {

std::string Peer::String() const { return core::JoinHostPort(address, port); }

Server NewServer(Handler handler, core::Logger* log) {
  return Server(std::move(handler), log ? log : &core::Logger::Discard());
}

namespace {

// Client text for a log record: at most `limit` bytes, cut where a UTF-8
// character begins, with "…" after a cut.
std::string clip(std::string_view s, size_t limit = kLogText) {
  if (s.size() <= limit) return std::string(s);
  size_t end = limit;
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80;
       ++back)
    --end;
  return std::string(s.substr(0, end)) + "\u2026";
}

// A list of client texts for a log record: kLogText bytes of them in all,
// each item counting one byte at least; "…" marks where the list was cut.
std::vector<std::string> clip(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  size_t left = kLogText;
  for (const auto& item : items) {
    if (left == 0) {
      out.push_back("\u2026");
      break;
    }
    out.push_back(clip(item, left));
    if (item.size() > left) break;  // the item's own mark says the rest
    left -= std::max<size_t>(1, item.size());
  }
  return out;
}

// The text form for log records: the value of every tag whose key contains
// "token" is written as three asterisks, so launch tickets never reach the
// log; then cut to size.
std::string maskedString(const Message& m) {
  Message shown = m;
  for (auto& [k, v] : shown.Tags) {
    if (k.find("token") != std::string::npos) v = "***";
  }
  return clip(shown.String());
}

}  // namespace

Header Server::header(const session& s, uint8_t kind, int64_t seq, int64_t msec) const {
  Header h;
  h.Version = s.version;
  h.MsgID = kind;
  h.SessionID = s.id;
  h.WindowSize = kWindowSize;
  h.Fragment = 0;
  h.DataLength = 0;
  h.Sequence = seq;
  h.NextExpected = s.recvNext;
  h.TimestampMsec = msec;
  return h;
}

std::vector<std::string> Server::Handle(const Peer& from, std::string_view datagram,
                                        Clock::time_point now) {
  logBudget.Refill(now);
  auto d = ParseHeader(datagram);
  if (!d) return {};
  const Header& h = d->header;
  const int64_t msec =
      std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();

  const std::string key = fmt::format("{}/{:08x}", from.String(), h.SessionID);
  auto it = sessions.find(key);
  session* s = it == sessions.end() ? nullptr : &it->second;

  switch (h.MsgID) {
    case kMsgData:
      if (!s) return {};
      return data(*s, h, d->payload, msec);
    case kMsgAck:
      if (!s) return {};
      return ack(*s, h);
    case kMsgPing:
      if (!s) return {};
      return {header(*s, kMsgPong, 0, msec).Append({}, {})};
    case kMsgConnect:
      return connect(from, key, h, d->payload, msec);
    default:
      return {};
  }
}

std::vector<std::string> Server::data(session& s, const Header& h, std::string_view payload,
                                      int64_t msec) {
  std::vector<std::string> out(1);  // the acknowledgement goes first
  // Only the next datagram in order is taken: a repeat, an old one or one
  // from ahead is answered by the acknowledgement alone, which tells the
  // client where to resume.
  if (h.Sequence == s.recvNext) {
    s.recvNext++;
    auto msg = Unmarshal(payload);
    if (!msg) {
      if (mayLog()) log->Warn("tether message not understood", {{"err", msg.error()}});
    } else {
      if (mayLog()) {
        log->Info("tether request", {{"type", clip(msg->Type())}, {"message", maskedString(*msg)}});
      }
      for (const Message& reply : handler(*msg)) {
        if (mayLog()) {
          log->Info("tether reply", {{"type", clip(reply.Type())}, {"message", maskedString(reply)}});
        }
        Header rh = header(s, kMsgData, s.sendSeq, msec);
        const std::string body = reply.Marshal();
        rh.DataLength = static_cast<uint16_t>(body.size());
        std::string dgram = rh.Append({}, body);
        keep(s, s.sendSeq, dgram);
        s.sendSeq++;
        out.push_back(std::move(dgram));
      }
    }
  }
  out[0] = header(s, kMsgAck, s.recvNext - 1, msec).Append({}, {});
  return out;
}

std::vector<std::string> Server::ack(session& s, const Header& h) {
  const int64_t wanted = h.NextExpected;
  if (auto it = s.sent.find(wanted); it != s.sent.end() && wanted < s.sendSeq) {
    return {it->second};
  }
  forgetBelow(s, wanted);
  return {};
}

bool Server::mayLog() {
  if (!logBudget.Take()) return false;
  if (uint64_t n = logBudget.TakeRefused()) {
    log->Warn("tether log records left out", {{"records", static_cast<int64_t>(n)}});
  }
  return true;
}

void Server::keep(session& s, int64_t seq, const std::string& dgram) {
  s.sentBytes += dgram.size();
  s.sent.insert_or_assign(seq, dgram);  // seq is always new: sendSeq only grows
  while (s.sentBytes > kMaxUnacknowledged && s.sent.size() > 1) {
    s.sentBytes -= s.sent.begin()->second.size();
    s.sent.erase(s.sent.begin());
  }
}

void Server::forgetBelow(session& s, int64_t seq) {
  for (auto it = s.sent.begin(); it != s.sent.end() && it->first < seq;) {
    s.sentBytes -= it->second.size();
    it = s.sent.erase(it);
  }
}

std::vector<std::string> Server::connect(const Peer& from, const std::string& key,
                                         const Header& h, std::string_view payload,
                                         int64_t msec) {
  if (!sessions.contains(key) && sessions.size() >= kMaxSessions) {
    sessions.erase(opened.front());
    opened.pop_front();
  }
  auto [it, added] = sessions.try_emplace(key);
  session& s = it->second;
  if (added) {
    opened.push_back(key);
    s.id = h.SessionID;
    s.version = h.Version;
    if (mayLog()) {
      log->Info("tether connect", {{"from", from.String()},
                                   {"session", fmt::format("{:08x}", h.SessionID)},
                                   {"client", clip(Strings(payload))}});
    }
  }
  // The connect reply states DataLength 0 although it carries 19 bytes:
  // that is what clients have always been sent, and they read the payload
  // by its own length prefix.
  return {header(s, kMsgConnect, 0, msec).Append({}, AppendString({}, kConnectReply))};
}

}  // namespace morrow::tether
