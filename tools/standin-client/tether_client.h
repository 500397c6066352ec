// The game client's end of the tether: a session with the launcher over
// UDP on 127.0.0.1, with the resends a real client needs when datagrams or
// replies are lost on the way.
//
// Requests are numbered from 0; each waits until the launcher has
// acknowledged it and, when a reply is expected, until the reply has come.
// A request the launcher has not acknowledged after a while is sent again;
// a reply that has not come is asked for again with an acknowledgement that
// names it (the launcher resends only on such an acknowledgement).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "tether/header.h"
#include "tether/message.h"

namespace morrow::standin {

class TetherClient {
 public:
  struct Options {
    // Datagrams to drop as if the network had lost them, by their number in
    // the order this client would send them (from 0) or receives them.
    std::set<int> loseSend;
    std::set<int> loseRecv;
    std::chrono::milliseconds resendAfter{150};
    std::chrono::milliseconds deadline{15000};  // for each exchange
  };

  ~TetherClient();
  // A client for the launcher on 127.0.0.1 and port.
  static core::Result<std::unique_ptr<TetherClient>> Open(uint16_t port, Options options);

  // Sends the connect datagram with the identity strings and waits for the
  // launcher's connect reply; returns the reply's strings.
  core::Result<std::vector<std::string>> Connect(const std::vector<std::string>& identity);
  // Sends one request and returns its reply (an empty message when
  // expectReply is false, once the request is acknowledged).
  core::Result<tether::Message> Request(const tether::Message& request, bool expectReply = true);
  // A ping answered by a pong.
  core::Error Ping();

  int resends() const { return resends_; }

 private:
  TetherClient(int fd, Options options);
  std::string header(uint8_t kind, int64_t seq, std::string_view payload) const;
  void send(const std::string& datagram);
  // Waits up to `wait` for one datagram and takes it in; false on time-out.
  bool receiveOne(std::chrono::milliseconds wait);
  void take(const std::string& datagram);
  void acknowledge();

  int fd_;
  Options opt_;
  uint32_t session_;
  int64_t sendSeq_ = 0;   // the next request's number
  int64_t recvNext_ = 0;  // the next reply's number
  int64_t peerNext_ = 0;  // the launcher has every request below this
  bool connected_ = false;
  bool ponged_ = false;
  std::vector<std::string> connectStrings_;
  std::map<int64_t, tether::Message> ahead_;  // replies that came early
  std::deque<tether::Message> inbox_;         // replies in order, not yet taken
  int sent_ = 0, received_ = 0, resends_ = 0;
};

}  // namespace morrow::standin
