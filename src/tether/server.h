// The launcher's side of the tether protocol, without I/O.
//
// The serve loop reads a datagram, passes it to Handle with its sender and
// the current time, and sends back what Handle returns, in order. The server
// keeps one session per sender address and client-chosen session number,
// numbers and acknowledges the client's data messages, hands each new
// request to the Handler, and stores every reply until the client
// acknowledges it. It never resends on its own: only an acknowledgement
// that shows a gap brings a stored reply back, byte for byte.
//
// Whatever a sender does, the server's memory stays bounded: at most
// kMaxSessions sessions (a connect beyond them drops the oldest), and per
// session at most kMaxUnacknowledged bytes of stored replies (the oldest
// are forgotten first, never the newest).
//
// Its log records stay small and few: text the client chose is cut to a
// few hundred bytes, and past a burst of kLogBurst records only
// kLogPerSecond are written each second (the next one written says how
// many were left out).
//
// Handle keeps no lock: one task owns the server and calls it for one
// datagram at a time; the handler runs on that task and may block.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/log.h"
#include "tether/header.h"
#include "tether/log_budget.h"
#include "tether/message.h"

namespace morrow::tether {

// Answers one request; the replies are sent in the order returned (none is
// fine: the client then gets the acknowledgement alone).
using Handler = std::function<std::vector<Message>(const Message& request)>;

// Where a datagram came from. An IPv4 address carried in IPv6 form should be
// given as plain IPv4, so that the client keeps one session key.
struct Peer {
  std::string address;  // "127.0.0.1", "::1"
  uint16_t port = 0;

  // "127.0.0.1:5000", or "[::1]:5000" for an IPv6 address.
  std::string String() const;
};

// The window size the launcher states in every datagram it sends.
inline constexpr uint32_t kWindowSize = 128;

// A game client opens one session; these leave room for many more.
inline constexpr size_t kMaxSessions = 64;
inline constexpr size_t kMaxUnacknowledged = 256 * 1024;  // bytes per session

// The log's budget: a session's start logs a dozen records or so.
inline constexpr int kLogBurst = 100;
inline constexpr int kLogPerSecond = 1;
// Bytes of the client's text in one attribute of a record.
inline constexpr size_t kLogText = 200;

class Server {
 public:
  using Clock = std::chrono::system_clock;

  // Returns the datagrams to send back to `from` for one received datagram,
  // in order; none for anything it cannot use (it never fails).
  //   connect: opens the session once, answers a connect reply every time;
  //   data: the acknowledgement, then the replies to a new request;
  //   acknowledgement: the one stored reply the client lacks, else nothing
  //     (and replies below the client's NextExpected are forgotten);
  //   ping: a pong.
  // Every datagram built by one call carries `now` as its timestamp.
  std::vector<std::string> Handle(const Peer& from, std::string_view datagram,
                                  Clock::time_point now);

 private:
  struct session {
    uint32_t id = 0;
    uint8_t version = 0;
    int64_t sendSeq = 0;
    int64_t recvNext = 0;
    std::map<int64_t, std::string> sent;  // unacknowledged replies as sent
    size_t sentBytes = 0;                 // their sizes added up
  };

  Server(Handler handler, core::Logger* log)
      : handler(std::move(handler)), log(log), logBudget(kLogBurst, kLogPerSecond) {}
  friend Server NewServer(Handler handler, core::Logger* log);

  Header header(const session& s, uint8_t kind, int64_t seq, int64_t msec) const;
  std::vector<std::string> data(session& s, const Header& h, std::string_view payload,
                                int64_t msec);
  std::vector<std::string> ack(session& s, const Header& h);
  std::vector<std::string> connect(const Peer& from, const std::string& key,
                                   const Header& h, std::string_view payload, int64_t msec);

  // Stores a reply until it is acknowledged, forgetting the oldest stored
  // ones while the session holds more than kMaxUnacknowledged bytes.
  static void keep(session& s, int64_t seq, const std::string& dgram);
  // Forgets the stored replies below `seq`.
  static void forgetBelow(session& s, int64_t seq);
  // Whether the budget lets one more record be written; the first one
  // after a refusal is preceded by a count of those left out.
  bool mayLog();

  Handler handler;
  std::unordered_map<std::string, session> sessions;  // by "%s/%08x" key
  std::deque<std::string> opened;                     // their keys, oldest first
  core::Logger* log;
  LogBudget logBudget;
};

// A server with no sessions. A null `log` discards the records; otherwise it
// must outlive the server.
Server NewServer(Handler handler, core::Logger* log = nullptr);

// The connect reply's payload string, answered to every connect datagram.
inline constexpr std::string_view kConnectReply = "hvhkigdh-pb-692";

}  // namespace morrow::tether
