/*
 * Exercises the tether server through its one entry point, Handle, by feeding it hand-built client
 * datagrams and checking the answers' headers, the handler calls and the log lines. The ServerTest
 * fixture owns a logger whose sink collects trimmed lines, a handler that records each decoded
 * request and answers with the current replies vector, and a Server built over both. nowMsec sets
 * the time each call passes in. Every test connects first, because unconnected senders get no
 * answer. After that, data is acknowledged and answered, acknowledgements resend or forget stored
 * replies, pings get pongs, and the caps on sessions, unacknowledged bytes and log records are
 * driven past.
 */
#include "tether/server.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tether/bytes.h"

namespace morrow::tether {
namespace {

using testsupport::Bytes;
using testsupport::Cat;

constexpr uint32_t kSession = 0xABCD;
constexpr uint8_t kVersion = 3;
// The starting value of nowMsec; summary requires every answer to carry the current nowMsec rather
// than the client's own timestamp.
constexpr int64_t kNowMsec = 1700000000123;

// Message is built from the tag map, then the data string, then the data bytes, in the order the
// log records print them; this one has only a type tag.
const Message kRequest{{{"message_type_name", "request_open_session"}}, "", ""};

// What a test expects of one answered datagram.
struct Want {
  uint8_t kind;
  int64_t seq;
  int64_t next;
  // Defaulted equality lets EXPECT_EQ compare whole vectors of expected answers, and the printer
  // below makes a mismatch readable.
  bool operator==(const Want&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Want& w) {
  // kind is printed as int because a uint8_t would otherwise stream as a raw character.
  return os << "{kind " << int(w.kind) << ", seq " << w.seq << ", next " << w.next << "}";
}

// One datagram the server sent, parsed (owning its payload).
struct Sent {
  Header header;
  std::string payload;
};

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    // The sink keeps everything from "level=" on, so expected lines carry no wall-clock time. If "
    // level=" were absent, find would give npos, and npos + 1 wraps to 0, keeping the whole line.
    log.AddSink([this](std::string_view line) {
      // Drop the wall-clock time and the newline; the rest is exact.
      line.remove_suffix(1);
      lines.emplace_back(line.substr(line.find(" level=") + 1));
    });
  }

  // A datagram from the client.
  static std::string datagram(uint8_t kind, int64_t seq, int64_t next, std::string_view payload = {},
                              uint32_t session = kSession, uint8_t version = kVersion) {
    // Header fields not set here keep their defaults. The client's timestamp 42 never shows up in
    // answers, which carry the server's time instead.
    Header h;
    h.Version = version;
    h.MsgID = kind;
    h.SessionID = session;
    h.WindowSize = 64;  // the client's own; the launcher ignores it
    h.DataLength = static_cast<uint16_t>(payload.size());
    h.Sequence = seq;
    h.NextExpected = next;
    h.TimestampMsec = 42;
    return h.Append({}, payload);
  }

  std::vector<std::string> handle(std::string_view d, const Peer& from) {
    // Converts nowMsec into a time point on the server's clock, so each test decides what time the
    // server sees.
    return server.Handle(from, d, Server::Clock::time_point(std::chrono::milliseconds(nowMsec)));
  }
  std::vector<std::string> handle(std::string_view d) { return handle(d, peer); }

  std::vector<std::string> connect(uint8_t version = kVersion) {
    // The payload is two encoded strings, which the connect log record shows joined inside
    // brackets. Passing another version lets tests check that a session keeps its first one.
    return handle(datagram(kMsgConnect, 0, 0, Cat(AppendString({}, "Orunreach"), AppendString({}, "1.0")),
                           kSession, version));
  }
  std::vector<std::string> data(int64_t seq, const Message& m = kRequest) {
    return handle(datagram(kMsgData, seq, 0, m.Marshal()));
  }
  std::vector<std::string> ack(int64_t next) { return handle(datagram(kMsgAck, 0, next)); }

  // Parses what the server sent and checks what every datagram of the
  // session carries: the connect's version, the session, window 128,
  // fragment 0 and this call's time.
  std::vector<Sent> parse(const std::vector<std::string>& out, uint8_t version = kVersion) {
    std::vector<Sent> ds;
    for (const auto& d : out) {
      auto p = ParseHeader(d);
      EXPECT_TRUE(p);
      // A header that fails to parse is reported and skipped, so the remaining datagrams are still
      // checked.
      if (!p) continue;
      EXPECT_EQ(p->header.Version, version);
      EXPECT_EQ(p->header.SessionID, kSession);
      EXPECT_EQ(p->header.WindowSize, 128u);
      EXPECT_EQ(p->header.Fragment, 0);
      ds.push_back({p->header, std::string(p->payload)});
    }
    return ds;
  }
  // Reduces answers to (kind, Sequence, NextExpected) and also requires the current nowMsec in
  // each, which parse alone leaves unchecked.
  std::vector<Want> summary(const std::vector<std::string>& out) {
    std::vector<Want> w;
    for (const auto& d : parse(out)) {
      EXPECT_EQ(d.header.TimestampMsec, nowMsec);
      w.push_back({d.header.MsgID, d.header.Sequence, d.header.NextExpected});
    }
    return w;
  }

  // Declared before server, which is given its address, so the logger already exists when
  // NewServer runs.
  core::Logger log;
  std::vector<std::string> lines;
  std::vector<Message> requests;
  // With two replies by default, an answered request yields an acknowledgement plus two data
  // datagrams.
  std::vector<Message> replies{{{{"message_type_name", "reply_a"}}, "one", ""},
                               {{{"message_type_name", "reply_b"}}, "", "two"}};
  // The handler reads replies at call time and returns a copy. A test may therefore change replies
  // after the server is built, and the next request uses the new contents.
  Server server = NewServer(
      [this](const Message& m) {
        requests.push_back(m);
        return replies;
      },
      &log);
  Peer peer{"127.0.0.1", 5000};
  int64_t nowMsec = kNowMsec;
};

TEST_F(ServerTest, NoAnswerWithoutConnect) {
  // Before any connect, the kinds that later get answers produce nothing, and the handler never
  // runs.
  for (uint8_t kind : {kMsgData, kMsgAck, kMsgPing}) {
    EXPECT_TRUE(handle(datagram(kind, 0, 0, kRequest.Marshal())).empty()) << int(kind);
  }
  // A session is its sender's: the same number from another port, or
  // another number from the same port, is not connected.
  handle(datagram(kMsgConnect, 0, 0, {}), Peer{"127.0.0.1", 5001});
  handle(datagram(kMsgConnect, 0, 0, {}, kSession + 1));
  for (uint8_t kind : {kMsgData, kMsgAck, kMsgPing}) {
    EXPECT_TRUE(handle(datagram(kind, 0, 0, kRequest.Marshal())).empty()) << int(kind);
  }
  EXPECT_TRUE(requests.empty());
}

// After a connect, malformed datagrams and kinds the server does not answer get no reply and no
// log line; the closing ping shows that the session outlived them.
TEST_F(ServerTest, DropsWhatIsNotTether) {
  connect();
  lines.clear();
  const std::string ping = datagram(kMsgPing, 0, 0);
  struct Case {
    const char* name;
    std::string datagram;
  };
  const Case cases[] = {
      {"empty", ""},
      {"39 bytes", ping.substr(0, 39)},
      {"wrong magic", Cat(Bytes({0x5A, 0xA5}), ping.substr(2))},
      {"kind 0", datagram(0, 0, 0)},
      {"pong", datagram(kMsgPong, 0, 0)},
      {"kind 6", datagram(6, 0, 0)},
      {"kind 255", datagram(255, 0, 0)},
  };
  for (const auto& c : cases) EXPECT_TRUE(handle(c.datagram).empty()) << c.name;
  EXPECT_TRUE(lines.empty());
  // A client ping is answered with a pong whose Sequence and NextExpected are both 0 before any
  // data arrives.
  EXPECT_EQ(summary(handle(ping)), (std::vector<Want>{{kMsgPong, 0, 0}}));
}

TEST_F(ServerTest, ConnectReply) {
  auto out = connect();
  // For a first connect, Sequence and NextExpected stay 0, and the window is the server's own 128
  // rather than the client's 64.
  Header h;
  h.Version = kVersion;
  h.MsgID = kMsgConnect;
  h.SessionID = kSession;
  h.WindowSize = 128;
  h.TimestampMsec = kNowMsec;
  ASSERT_EQ(out.size(), 1u);
  // DataLength 0 although 19 bytes follow.
  EXPECT_EQ(out[0], h.Append({}, Cat(Bytes({0, 0, 0, 15}), "hvhkigdh-pb-692")));
  // The sender appears as address:port and the session as eight hex digits, so 0xABCD becomes
  // 0000abcd.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"(level=INFO msg="tether connect" from=127.0.0.1:5000 session=0000abcd client="[Orunreach 1.0]")"}));
}

TEST_F(ServerTest, SecondConnectChangesNothing) {
  connect();
  data(0);
  lines.clear();
  // Moves the clock so that the repeat answer must carry a fresh timestamp.
  nowMsec++;
  // Another version in the repeat: the session keeps the first one.
  auto again = parse(connect(kVersion + 1));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].header.MsgID, kMsgConnect);
  EXPECT_EQ(again[0].header.Sequence, 0);
  // NextExpected 1 reflects that data(0) was already taken in, so a repeated connect reports the
  // session's live state.
  EXPECT_EQ(again[0].header.NextExpected, 1);
  EXPECT_EQ(again[0].header.DataLength, 0);
  EXPECT_EQ(again[0].header.TimestampMsec, nowMsec);
  EXPECT_EQ(again[0].payload, Cat(Bytes({0, 0, 0, 15}), "hvhkigdh-pb-692"));
  EXPECT_TRUE(lines.empty());
  // Both counters carry on where they were.
  EXPECT_EQ(summary(data(1)), (std::vector<Want>{{kMsgAck, 1, 2}, {kMsgData, 2, 2}, {kMsgData, 3, 2}}));
}

// Sequences of datagrams after a connect, with the answers each one gets
// (kind, Sequence, NextExpected) and the handler calls made so far.
TEST_F(ServerTest, Sequences) {
  const std::string bad = Bytes({0x0D, 0x00});  // wire type 5: does not decode
  // want lists the answers to this step alone; handled is the running total of handler calls since
  // the scenario's connect.
  struct Step {
    uint8_t kind;
    int64_t seq;
    int64_t next;
    std::string payload;
    std::vector<Want> want;
    size_t handled;
  };
  struct Scenario {
    const char* name;
    size_t replies;  // how many the handler answers each request with
    std::vector<Step> steps;
  };
  const std::string req = kRequest.Marshal();
  // An acknowledgement's Sequence is NextExpected - 1, so with nothing yet taken in order it reads
  // (-1, 0). Trace of the first scenario: data 0 gets ack (0, 1) and replies 0 and 1. A repeated 0
  // is only acknowledged. Data 1 gets ack (1, 2) and replies 2 and 3. An old 0 or 1 then gets the
  // current ack (1, 2) and no handler call.
  const Scenario scenarios[] = {
      {"in order, then repeats and old ones",
       2,
       {{kMsgData, 0, 0, req, {{kMsgAck, 0, 1}, {kMsgData, 0, 1}, {kMsgData, 1, 1}}, 1},
        {kMsgData, 0, 0, req, {{kMsgAck, 0, 1}}, 1},
        {kMsgData, 1, 2, req, {{kMsgAck, 1, 2}, {kMsgData, 2, 2}, {kMsgData, 3, 2}}, 2},
        {kMsgData, 0, 4, req, {{kMsgAck, 1, 2}}, 2},
        {kMsgData, 1, 4, req, {{kMsgAck, 1, 2}}, 2}}},
      {"ahead as the first",
       2,
       {{kMsgData, 5, 0, req, {{kMsgAck, -1, 0}}, 0},
        {kMsgData, 1, 0, req, {{kMsgAck, -1, 0}}, 0},
        {kMsgData, 0, 0, req, {{kMsgAck, 0, 1}, {kMsgData, 0, 1}, {kMsgData, 1, 1}}, 1}}},
      {"an undecodable payload still moves on",
       2,
       {{kMsgData, 0, 0, bad, {{kMsgAck, 0, 1}}, 0},
        {kMsgData, 0, 0, req, {{kMsgAck, 0, 1}}, 0},
        {kMsgData, 1, 0, req, {{kMsgAck, 1, 2}, {kMsgData, 0, 2}, {kMsgData, 1, 2}}, 1}}},
      {"an empty payload is an empty request",
       1,
       {{kMsgData, 0, 0, "", {{kMsgAck, 0, 1}, {kMsgData, 0, 1}}, 1}}},
      {"no replies: the acknowledgement alone",
       0,
       {{kMsgData, 0, 0, req, {{kMsgAck, 0, 1}}, 1},
        {kMsgData, 1, 0, req, {{kMsgAck, 1, 2}}, 2},
        {kMsgAck, 0, 0, "", {}, 2}}},
      {"pings answer with the current NextExpected",
       1,
       {{kMsgPing, 7, 3, "", {{kMsgPong, 0, 0}}, 0},
        {kMsgData, 0, 0, req, {{kMsgAck, 0, 1}, {kMsgData, 0, 1}}, 1},
        {kMsgPing, 0, 0, "ignored payload", {{kMsgPong, 0, 1}}, 1}}},
      {"acknowledgements resend the one reply missing, then prune",
       2,
       {{kMsgData, 0, 0, req, {{kMsgAck, 0, 1}, {kMsgData, 0, 1}, {kMsgData, 1, 1}}, 1},
        {kMsgAck, 0, 1, "", {{kMsgData, 1, 1}}, 1},
        {kMsgAck, 0, 1, "", {{kMsgData, 1, 1}}, 1},
        {kMsgAck, 0, 0, "", {{kMsgData, 0, 1}}, 1},
        {kMsgAck, 0, 2, "", {}, 1},
        {kMsgAck, 0, 0, "", {}, 1},
        {kMsgAck, 0, 1, "", {}, 1},
        {kMsgData, 1, 2, req, {{kMsgAck, 1, 2}, {kMsgData, 2, 2}, {kMsgData, 3, 2}}, 2},
        {kMsgAck, 0, 3, "", {{kMsgData, 3, 2}}, 2},
        {kMsgAck, 0, -5, "", {}, 2},
        {kMsgAck, 0, 4, "", {}, 2},
        {kMsgAck, 0, 2, "", {}, 2}}},
      {"an acknowledgement from ahead prunes everything",
       2,
       {{kMsgData, 0, 0, req, {{kMsgAck, 0, 1}, {kMsgData, 0, 1}, {kMsgData, 1, 1}}, 1},
        {kMsgAck, 0, 9, "", {}, 1},
        {kMsgAck, 0, 0, "", {}, 1},
        {kMsgAck, 0, 1, "", {}, 1}}},
      {"an acknowledgement below what is stored prunes nothing",
       1,
       {{kMsgData, 0, 0, req, {{kMsgAck, 0, 1}, {kMsgData, 0, 1}}, 1},
        {kMsgAck, 0, 0, "", {{kMsgData, 0, 1}}, 1},
        {kMsgData, 1, 0, req, {{kMsgAck, 1, 2}, {kMsgData, 1, 2}}, 2},
        {kMsgAck, 0, 1, "", {{kMsgData, 1, 2}}, 2},
        {kMsgAck, 0, 0, "", {{kMsgData, 0, 1}}, 2}}},
  };
  // In the pruning scenario, with replies 0 and 1 stored, acknowledgements naming 1 or 0 resend
  // just that reply and keep both. One naming 2, past both, sends nothing, and afterwards 0 and 1
  // are gone. With an undecodable payload the client sequence still advances, but the server's
  // reply numbering does not, so the next good request's replies start at 0.
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    requests.clear();
    // Growing replies again fills it with default Messages; only headers are compared here, so
    // their content does not matter.
    replies.resize(sc.replies);
    // A fresh server per scenario keeps sessions, counters and stored replies from carrying over.
    server = NewServer(
        [this](const Message& m) {
          requests.push_back(m);
          return replies;
        },
        &log);
    connect();
    for (size_t i = 0; i < sc.steps.size(); i++) {
      const Step& st = sc.steps[i];
      // Each step runs at its own time. parse does not check timestamps, so resends stamped
      // earlier still match.
      nowMsec = kNowMsec + static_cast<int64_t>(i);
      auto out = handle(datagram(st.kind, st.seq, st.next, st.payload));
      auto ds = parse(out);
      std::vector<Want> got;
      for (const auto& d : ds) got.push_back({d.header.MsgID, d.header.Sequence, d.header.NextExpected});
      EXPECT_EQ(got, st.want) << "step " << i;
      EXPECT_EQ(requests.size(), st.handled) << "step " << i;
    }
  }
  replies.resize(2);
}

TEST_F(ServerTest, RepliesCarryTheHandlersMessages) {
  replies.push_back({{}, std::string(70000, 'x'), ""});  // longer than 16 bits can state
  connect();
  const Message req{{{"message_type_name", "request_x"}, {"k", ""}}, "ds", Bytes({1, 2})};
  // The handler must receive the request unchanged: a tag with an empty value, the data string and
  // the data bytes all survive the wire.
  auto out = data(0, req);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], req);
  auto ds = parse(out);
  // One acknowledgement with no payload, then one data datagram per reply, in order.
  ASSERT_EQ(ds.size(), 4u);
  EXPECT_EQ(ds[0].header.DataLength, 0);
  EXPECT_EQ(ds[0].payload, "");
  for (size_t i = 0; i < replies.size(); i++) {
    const Sent& d = ds[i + 1];
    const std::string body = replies[i].Marshal();
    EXPECT_EQ(d.payload, body);
    // DataLength is the body size truncated to 16 bits, while the payload holds the whole body.
    // For the 70000-byte reply, the stated length is its marshalled size mod 65536.
    EXPECT_EQ(d.header.DataLength, static_cast<uint16_t>(body.size()));
    auto m = Unmarshal(d.payload);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, replies[i]);
  }
}

TEST_F(ServerTest, ResendIsByteForByteAsFirstSent) {
  connect();
  auto first = data(0);
  ASSERT_EQ(first.size(), 3u);
  // Five seconds later, byte equality shows that a resend keeps its first timestamp rather than
  // the current time.
  nowMsec += 5000;
  // first[0] is the acknowledgement, so NextExpected 1 resends first[2], the second reply.
  EXPECT_EQ(ack(1), (std::vector<std::string>{first[2]}));
  EXPECT_EQ(ack(0), (std::vector<std::string>{first[1]}));
  // Meanwhile the session moves on; the stored bytes keep their header.
  data(1);
  EXPECT_EQ(ack(1), (std::vector<std::string>{first[2]}));
}

TEST_F(ServerTest, DatagramsKeepTheConnectVersion) {
  connect(7);
  // Later datagrams state other versions; every answer carries 7.
  auto from = [](uint8_t kind, int64_t seq, int64_t next, std::string_view p) {
    return datagram(kind, seq, next, p, kSession, 1);
  };
  std::vector<std::string> all;
  // The elements of a braced list are evaluated in order, so the data's replies are stored before
  // the acknowledgement asks for one.
  for (auto out : {handle(from(kMsgData, 0, 0, kRequest.Marshal())), handle(from(kMsgAck, 0, 1, {})),
                   handle(from(kMsgPing, 0, 0, {})), handle(from(kMsgConnect, 0, 0, {}))}) {
    all.insert(all.end(), out.begin(), out.end());
  }
  // Three answers to the data, one resend, one pong and one connect reply make six.
  EXPECT_EQ(parse(all, 7).size(), 6u);
}

TEST_F(ServerTest, LogRecordsMaskTokens) {
  // In the expected reply line, every key containing lowercase "token" is masked, while "Token"
  // and the other keys print as given. Keys are sorted by byte value, which puts "Token" first.
  replies = {{{{"message_type_name", "request_open_session"},
               {"auth_token", "SECRET-ticket"},
               {"refresh_token", "morrow"},
               {"auth0_accesstoken", "morrow"},
               {"tokens", "SECRET-x"},
               {"Token", "shown"},
               {"user_agent_prefix", "ORU/1.0"}},
              "",
              SessionReply{.RequestType = 1}.Marshal()}};
  connect();
  lines.clear();
  data(0, {{{"message_type_name", "request_open_session"}, {"session_token", "SECRET-client"}}, "hi", ""});
  data(1, {{}, "", Bytes({0x0D})});  // no name: the type is empty text
  // Each request is followed by the reply's record, which gives its data bytes only as a count;
  // the marshalled SessionReply here is 2 bytes.
  const std::string reply =
      R"(level=INFO msg="tether reply" type=request_open_session message="tags{Token=\"shown\" auth0_accesstoken=\"***\" auth_token=\"***\" message_type_name=\"request_open_session\" refresh_token=\"***\" tokens=\"***\" user_agent_prefix=\"ORU/1.0\" } data_string=\"\" data_bytes=2 bytes")";
  EXPECT_EQ(lines, (std::vector<std::string>{
      R"(level=INFO msg="tether request" type=request_open_session message="tags{message_type_name=\"request_open_session\" session_token=\"***\" } data_string=\"hi\" data_bytes=0 bytes")",
      reply,
      R"(level=INFO msg="tether request" type="" message="tags{} data_string=\"\" data_bytes=1 bytes")",
      reply,
  }));
  // Scanning for the marker shows that no masked value leaked anywhere in a line.
  for (const auto& line : lines) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  lines.clear();
  // Raw bytes that do not decode produce one warning and no request or reply record.
  handle(datagram(kMsgData, 2, 0, Bytes({0x0D, 0x00})));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"(level=WARN msg="tether message not understood" err="tether: malformed TetherMessage")"}));
}

TEST_F(ServerTest, SessionsAreKeyedBySenderAndNumber) {
  const Peer v6{"::1", 6000};
  const Peer other{"127.0.0.1", 5001};
  handle(datagram(kMsgConnect, 0, 0, {}), v6);
  handle(datagram(kMsgConnect, 0, 0, {}), other);
  connect();
  // v6 connected first, so lines[0] is its record: IPv6 addresses are bracketed, and an empty
  // client list prints as [] without quotes.
  EXPECT_EQ(lines[0], R"(level=INFO msg="tether connect" from=[::1]:6000 session=0000abcd client=[])");
  // Each sender has its own counters.
  EXPECT_EQ(summary(data(0)).front(), (Want{kMsgAck, 0, 1}));
  // other has taken nothing in order, so its seq 1 is ahead and gets (-1, 0), whatever this peer's
  // session has already taken.
  EXPECT_EQ(summary(handle(datagram(kMsgData, 1, 0, kRequest.Marshal()), other)).front(), (Want{kMsgAck, -1, 0}));
  EXPECT_EQ(summary(handle(datagram(kMsgData, 0, 0, kRequest.Marshal()), v6)).front(), (Want{kMsgAck, 0, 1}));
}

TEST_F(ServerTest, SessionsPastTheCapDropTheOldest) {
  auto connectAs = [&](uint32_t id) { handle(datagram(kMsgConnect, 0, 0, {}, id)); };
  // A session counts as live when a ping gets its single pong back.
  auto live = [&](uint32_t id) { return handle(datagram(kMsgPing, 0, 0, {}, id)).size() == 1; };
  auto allLive = [&](uint32_t from, uint32_t to) {
    for (uint32_t id = from; id <= to; ++id)
      if (!live(id)) return false;
    return true;
  };
  const uint32_t n = kMaxSessions;
  for (uint32_t id = 1; id <= n; ++id) connectAs(id);
  EXPECT_TRUE(allLive(1, n));

  connectAs(n + 1);  // one past the cap: the first session goes
  EXPECT_FALSE(live(1));
  EXPECT_TRUE(allLive(2, n + 1));

  connectAs(2);  // a live session's repeat opens nothing, drops nothing
  EXPECT_TRUE(allLive(2, n + 1));

  // Oldest means first opened: neither the pings nor the repeat connect of 2 refreshed it, so 2 is
  // dropped.
  connectAs(1);  // the dropped one comes back as new; the next oldest goes
  EXPECT_TRUE(live(1));
  EXPECT_FALSE(live(2));
  EXPECT_TRUE(allLive(3, n + 1));
}

TEST_F(ServerTest, UnacknowledgedRepliesPastTheCapForgetTheOldest) {
  // Each reply is a little over 100 KiB: the cap holds two of them.
  replies = {{{{"message_type_name", "reply_big"}}, std::string(100 * 1024, 'x'), ""}};
  connect();
  // Five replies of about 100 KiB with no acknowledgement; only the two newest, 3 and 4, fit under
  // the cap.
  for (int64_t seq = 0; seq < 5; ++seq) data(seq);  // never acknowledged
  struct Case {
    int64_t next;  // the acknowledgement's NextExpected
    bool resent;   // the reply under it is still stored
  };
  auto check = [&](std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(ack(c.next).size(), c.resent ? 1u : 0u) << c.next;
  };
  check({{3, true}, {4, true}, {0, false}, {1, false}, {2, false}});

  // Acknowledged replies make room again.
  check({{5, false}});  // everything below 5 is forgotten
  data(5);
  data(6);
  // Once the old replies are pruned, 5 and 6 fit together again.
  check({{5, true}, {6, true}});

  // A reply over the cap on its own is still kept: the newest never goes.
  replies[0].DataString = std::string(kMaxUnacknowledged + 1, 'y');
  data(7);
  // Reply 7 alone exceeds the cap, so 5 and 6 are forgotten while 7 is kept.
  check({{7, true}, {6, false}, {5, false}});
}

TEST_F(ServerTest, ClientTextInTheLogIsCut) {
  // The two-byte UTF-8 encoding of é, placed where a cut by bytes would land inside it.
  const std::string e_acute = "\xc3\xa9";
  auto connectWith = [&](std::vector<std::string> strings) {
    std::string payload;
    // Each string is encoded in turn into the connect payload, the same form connect() sends.
    for (const auto& str : strings) payload = AppendString(payload, str);
    lines.clear();
    handle(datagram(kMsgConnect, 0, 0, payload));
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? std::string() : lines[0];
  };
  const std::string head = R"(level=INFO msg="tether connect" from=127.0.0.1:5000 session=0000abcd client=)";
  struct Case {
    const char* name;
    std::vector<std::string> strings;
    std::string want;
  };
  // Cut text ends with an ellipsis before the closing bracket. A value with no space, as in the
  // third case, is written without quotes.
  const Case cases[] = {
      {"short items stay whole", {"Orunreach", "1.0"}, head + R"("[Orunreach 1.0]")"},
      {"a long item is cut, the rest left out",
       {"Orunreach", std::string(1000, 'c'), "more"},
       head + "\"[Orunreach " + std::string(191, 'c') + "\u2026]\""},
      {"a cut never splits a character",
       {std::string(199, 'a') + e_acute + "zzz"},
       head + "[" + std::string(199, 'a') + "\u2026]"},
      {"items that fill the room exactly",
       {std::string(100, 'x'), std::string(100, 'y'), "z"},
       head + "\"[" + std::string(100, 'x') + " " + std::string(100, 'y') + " \u2026]\""},
      {"empty items count too",
       std::vector<std::string>(1000, ""),
       head + "\"[" + std::string(200, ' ') + "\u2026]\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case makes each connect a new session, which logs one record.
    server = NewServer([](const Message&) { return std::vector<Message>{}; }, &log);
    EXPECT_EQ(connectWith(c.strings), c.want);
  }

  // A request's name and text form, and the reply's, are cut the same way.
  server = NewServer([](const Message& m) { return std::vector<Message>{m}; }, &log);
  connect();
  lines.clear();
  const std::string name = "request_" + std::string(1000, 'r');
  data(0, {{{"message_type_name", name}, {"k", std::string(5000, 'v')}}, std::string(5000, 'd'), ""});
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_LT(line.size(), 800u) << line;
    // The type shows the first 200 bytes of the name, followed by an ellipsis.
    EXPECT_NE(line.find(" type=" + name.substr(0, 200) + "\u2026 "), std::string::npos) << line;
    EXPECT_NE(line.find("message=\"tags{k=\\\"vvv"), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("\u2026\"")) << line;
  }
}

TEST_F(ServerTest, LogRecordsPastTheBudgetAreLeftOutAndCounted) {
  // Each request gets one reply, so a data datagram yields two answers.
  server = NewServer([](const Message&) { return std::vector<Message>{{{{"message_type_name", "r"}}, "", ""}}; },
                     &log);
  uint32_t next = 1;
  // Connects from new session numbers: one record each while the budget lasts.
  auto connects = [&](int n) {
    lines.clear();
    // Each connect is answered whatever is left of the log budget.
    for (int i = 0; i < n; ++i) EXPECT_EQ(handle(datagram(kMsgConnect, 0, 0, {}, next++)).size(), 1u);
    return lines;
  };
  auto count = [](const std::vector<std::string>& ls, std::string_view msg) {
    return std::count_if(ls.begin(), ls.end(), [&](const std::string& l) { return l.find(msg) != std::string::npos; });
  };
  const std::string leftOut = R"(level=WARN msg="tether log records left out" records=)";
  struct Step {
    const char* name;
    int64_t advanceMsec;
    int connects;
    size_t connectLines;
    std::string firstLine;  // "" when it is a connect record
  };
  // Trace: 300 connects leave 200 unlogged, so kLogBurst is 100. Ten seconds later ten records are
  // allowed, and the first of them reports those 200. The 10 left out then and the 5 from the
  // backward step make the 15 counted last, an hour past the second step's time.
  const Step steps[] = {
      {"a flood: the burst, then nothing", 0, 300, kLogBurst, ""},
      {"ten seconds later: ten more, after the count", 10000, 20, 10, leftOut + "200"},
      {"a clock that steps back earns nothing", -3600000, 5, 0, ""},
      {"an hour past the latest time: the burst again, not more", 7200000, 150, kLogBurst,
       leftOut + "15"},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    nowMsec += st.advanceMsec;
    auto got = connects(st.connects);
    EXPECT_EQ(count(got, "tether connect"), static_cast<long>(st.connectLines));
    if (!st.firstLine.empty()) {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got[0], st.firstLine);
      EXPECT_EQ(count(got, "left out"), 1);
    } else {
      EXPECT_EQ(count(got, "left out"), 0);
    }
  }
  // Without a record, the protocol goes on all the same.
  const uint32_t last = next - 1;
  auto out = handle(datagram(kMsgData, 0, 0, kRequest.Marshal(), last));
  EXPECT_EQ(out.size(), 2u);
}

TEST(PeerTest, String) {
  // IPv6 hosts are bracketed, zone suffix included, so the port stays unambiguous.
  EXPECT_EQ((Peer{"127.0.0.1", 5000}).String(), "127.0.0.1:5000");
  EXPECT_EQ((Peer{"::1", 65535}).String(), "[::1]:65535");
  EXPECT_EQ((Peer{"fe80::1%lo", 1}).String(), "[fe80::1%lo]:1");
}

TEST(ServerNoLogTest, MissingLoggerDiscards) {
  Server s = NewServer([](const Message&) { return std::vector<Message>{}; }, nullptr);
  Header h;
  h.MsgID = kMsgConnect;
  // Only MsgID is set and the time is the clock's epoch, yet a server with a null logger still
  // answers the connect.
  EXPECT_EQ(s.Handle(Peer{"127.0.0.1", 1}, h.Append({}, {}), {}).size(), 1u);
}

}  // namespace
}  // namespace morrow::tether
