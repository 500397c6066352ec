/*
 * A test client for the launcher's tether protocol over loopback UDP, with resends when datagrams
 * or replies go missing. Every outgoing datagram is built by header() and passes through send(),
 * which can drop chosen datagrams to simulate loss. Every incoming datagram passes through
 * receiveOne() and take(), which record connect replies, pongs, acknowledgements and in-order data
 * replies in the member state. Connect, Request and Ping each send once, then loop on receiveOne
 * until their own condition holds, resending on every poll time-out until the shared deadline
 * passes.
 */
#include "tether_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/text.h"

namespace morrow::standin {

using core::Error;
using core::Errorf;
using core::Fail;
using core::Result;
using Clock = std::chrono::steady_clock;

namespace {
constexpr uint8_t kVersion = 3;
}

TetherClient::TetherClient(int fd, Options options) : fd_(fd), opt_(std::move(options)) {
  // Four random bytes, assembled most significant first, become the session ID; take() ignores any
  // datagram carrying a different ID.
  std::string r = core::RandomBytes(4);
  session_ = uint32_t(uint8_t(r[0])) << 24 | uint32_t(uint8_t(r[1])) << 16 |
             uint32_t(uint8_t(r[2])) << 8 | uint8_t(r[3]);
}

TetherClient::~TetherClient() { ::close(fd_); }

Result<std::unique_ptr<TetherClient>> TetherClient::Open(uint16_t port, Options options) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::FromErrno(errno, "socket"));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connecting the UDP socket fixes the peer, so send and recv need no address and only this
  // peer's datagrams are received.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno(e, "connect udp"));
  }
  return std::unique_ptr<TetherClient>(new TetherClient(fd, std::move(options)));
}

std::string TetherClient::header(uint8_t kind, int64_t seq, std::string_view payload) const {
  tether::Header h;
  h.Version = kVersion;
  h.MsgID = kind;
  h.SessionID = session_;
  h.WindowSize = 64;
  h.DataLength = static_cast<uint16_t>(payload.size());
  h.Sequence = seq;
  // Every datagram tells the launcher which reply this client is still waiting for.
  h.NextExpected = recvNext_;
  h.TimestampMsec = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return h.Append({}, payload);
}

void TetherClient::send(const std::string& datagram) {
  // The counter advances for dropped datagrams and resends too, so loseSend {0} drops only the
  // first connect and its resend, number 1, goes out.
  if (opt_.loseSend.contains(sent_++)) return;
  // A refused send (nobody listening yet) is a lost datagram like any other.
  [[maybe_unused]] ssize_t n = ::send(fd_, datagram.data(), datagram.size(), 0);
}

bool TetherClient::receiveOne(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
  std::string buf(65536, '\0');
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) return true;  // an ICMP error from an earlier send; keep waiting
  buf.resize(static_cast<size_t>(n));
  // Only datagrams actually read are counted, so loseRecv numbers match what recv returned.
  if (opt_.loseRecv.contains(received_++)) return true;
  take(buf);
  return true;
}

// The sequence names the last in-order reply, -1 before any has arrived.
void TetherClient::acknowledge() { send(header(tether::kMsgAck, recvNext_ - 1, {})); }

void TetherClient::take(const std::string& datagram) {
  auto d = tether::ParseHeader(datagram);
  if (!d || d->header.SessionID != session_) return;
  const tether::Header& h = d->header;
  switch (h.MsgID) {
    case tether::kMsgConnect:
      connected_ = true;
      connectStrings_ = tether::Strings(d->payload);
      break;
    case tether::kMsgAck:
      // The maximum keeps a late, stale acknowledgement from lowering peerNext_.
      peerNext_ = std::max(peerNext_, h.NextExpected);
      break;
    case tether::kMsgPong:
      ponged_ = true;
      break;
    case tether::kMsgData: {
      peerNext_ = std::max(peerNext_, h.NextExpected);
      // With recvNext_ 2, reply 3 waits in ahead_; when 2 arrives, both move to inbox_ and
      // recvNext_ becomes 4. Repeats below recvNext_ are not stored again.
      if (h.Sequence >= recvNext_) {
        auto m = tether::Unmarshal(d->payload);
        if (m) ahead_.emplace(h.Sequence, std::move(*m));
        while (!ahead_.empty() && ahead_.begin()->first == recvNext_) {
          inbox_.push_back(std::move(ahead_.begin()->second));
          ahead_.erase(ahead_.begin());
          ++recvNext_;
        }
      }
      // Every data datagram is acknowledged, repeats too: the launcher
      // learns what has arrived, and a gap asks for the missing reply.
      acknowledge();
      break;
    }
    default:
      break;
  }
}

Result<std::vector<std::string>> TetherClient::Connect(const std::vector<std::string>& identity) {
  std::string payload;
  for (const auto& s : identity) payload = tether::AppendString(std::move(payload), s);
  const std::string datagram = header(tether::kMsgConnect, 0, payload);
  // The deadline covers the whole exchange, not each resend.
  const auto end = Clock::now() + opt_.deadline;
  send(datagram);
  while (!connected_) {
    if (Clock::now() > end) return Fail(Error::New("tether: no connect reply"));
    // Any datagram, even an unrelated one, restarts the wait without a resend; only a silent
    // interval triggers one.
    if (!receiveOne(opt_.resendAfter)) {
      ++resends_;
      send(datagram);
    }
  }
  return connectStrings_;
}

Result<tether::Message> TetherClient::Request(const tether::Message& request, bool expectReply) {
  // The number is used up even if this request then fails.
  const int64_t seq = sendSeq_++;
  const std::string body = request.Marshal();
  const auto end = Clock::now() + opt_.deadline;
  auto datagram = [&] { return header(tether::kMsgData, seq, body); };
  send(datagram());
  for (;;) {
    // peerNext_ above seq means the launcher has this request and every earlier one.
    const bool acked = peerNext_ > seq;
    if (acked && (!expectReply || !inbox_.empty())) break;
    if (Clock::now() > end) {
      return Fail(Errorf("tether: no {} for {}", acked ? "reply" : "acknowledgement",
                                         request.Type()));
    }
    if (receiveOne(opt_.resendAfter)) continue;
    ++resends_;
    if (!acked) {
      send(datagram());
    } else {
      acknowledge();  // names the reply that has not come
    }
  }
  if (!expectReply) return tether::Message{};
  // Replies arrive in sequence order, so the front of inbox_ answers the oldest request still
  // waiting.
  tether::Message reply = std::move(inbox_.front());
  inbox_.pop_front();
  return reply;
}

Error TetherClient::Ping() {
  // Clearing the flag keeps a pong from an earlier ping from ending this wait.
  ponged_ = false;
  const auto end = Clock::now() + opt_.deadline;
  send(header(tether::kMsgPing, 0, {}));
  while (!ponged_) {
    if (Clock::now() > end) return Error::New("tether: no pong");
    if (!receiveOne(opt_.resendAfter)) {
      ++resends_;
      send(header(tether::kMsgPing, 0, {}));
    }
  }
  return {};
}

}  // namespace morrow::standin
