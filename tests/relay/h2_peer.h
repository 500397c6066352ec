// A small HTTP/2 (h2c prior knowledge) server built on nghttp2, standing in
// for the login service where a test must see exactly what reached it: the
// request's header fields, PING frames, and how far a body got.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace morrow::testsupport {

using Fields = std::vector<std::pair<std::string, std::string>>;

// What every answer of an H2Peer holds; set before requests arrive.
struct H2Answer {
  Fields headers{{"content-type", "text/plain"}};
  std::string body = "hello";
  Fields trailers;
  // When non-zero, the body is this many bytes, made as fast as the
  // relay takes them, instead of `body`.
  size_t endlessBytes = 0;
  // Answer as soon as the request head arrives (not at its end).
  bool early = false;
  // Never grant window for request body bytes (a stalled reader).
  bool stallBodies = false;
  // Hold every answer until this many requests have arrived (one
  // connection), to prove that many streams were open at once.
  size_t holdUntil = 0;
  // Instead of answering, as soon as a request's head has arrived: close the
  // connection, reset the stream with REFUSED_STREAM, or send a GOAWAY that
  // says no stream was taken.
  enum class Refusal { None, Close, Reset, GoAway };
  Refusal refuse = Refusal::None;
};

class H2Peer {
 public:
  using Answer = H2Answer;

  explicit H2Peer(Answer answer = {});
  ~H2Peer();

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  struct Request {
    Fields headers;  // in the order received, pseudo-headers included
    size_t bodyBytes = 0;
    bool ended = false;
  };
  std::vector<Request> requests();
  int pings() const { return pings_; }
  size_t bodyBytesSent() const { return sent_; }
  size_t bodyBytesReceived() const { return received_; }
  int connections() const { return connections_; }

 private:
  void AcceptLoop();
  void Serve(int fd);

  Answer answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> pings_{0};
  std::atomic<int> connections_{0};
  std::atomic<size_t> sent_{0};
  std::atomic<size_t> received_{0};
  std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;

  friend struct H2PeerConn;
};

}  // namespace morrow::testsupport
