// The login relay: the address the game client makes its gRPC login calls to.
//
// A cleartext HTTP/2 listener on 127.0.0.1 (prior-knowledge h2c, the
// HTTP/1.1 "Upgrade: h2c" path, and plain HTTP/1.1 requests) that carries
// every request, less its hop-by-hop headers, to the login service over one
// shared upstream HTTP/2 connection (TLS unless plaintext), and streams the
// answer back, trailers included, so gRPC streaming calls work end to end.
//
// One relay exists per start of the game client:
//
//   auto started = relay::startRelay(cfg.Login, cfg.LoginPlaintext, log);
//   if (!started) return started.error();
//   data.authEndpoint = (*started)->Addr;
//   ...
//   (*started)->Close();
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/log.h"

namespace morrow::relay {

class Server;

class Relay {
 public:
  ~Relay();  // Close()
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The listening address, "127.0.0.1:" and the port the system chose.
  const std::string Addr;

  // Closes the listener and ends every connection and stream at once,
  // without waiting for requests in flight; returns when the relay's thread
  // has stopped and the memory it kept for reuse is freed. Idempotent; safe
  // from any thread but the relay's own.
  void Close();

 private:
  friend class RelayAccess;
  Relay(std::string addr, std::shared_ptr<Server> srv);
  std::shared_ptr<Server> srv;
};

// Knobs that only tests and benchmarks turn.
struct Options {
  // A PEM file of trusted certificates used instead of the system's store.
  std::string trustFile;
  // Silence on the upstream connection before it is checked with a PING,
  // and the time the PING's answer may take before the connection is given up.
  std::chrono::milliseconds pingIdle{30000};
  std::chrono::milliseconds pingWait{15000};
  // The time an upstream connection may take from its start to the login
  // service's first SETTINGS: lookup, connect and TLS handshake included.
  std::chrono::milliseconds connectTimeout{10000};
  // Client connections. The time a request's head may take from its first
  // byte (a connection's first head, or its h2c preface: from the
  // connection's opening); the time a connection may stay open with no
  // request under way; the time an HTTP/1.1 request body may go without a
  // byte while the relay waits for one; and how many may be open at once
  // (one more is closed as soon as it is accepted).
  std::chrono::milliseconds headerTimeout{10000};
  std::chrono::milliseconds idleTimeout{120000};
  std::chrono::milliseconds bodyTimeout{30000};
  size_t maxConnections = 32;
};

// Listens on 127.0.0.1:0 and serves the relay on a thread of its own.
// `upstream` is the login service's "host:port" (the host is also the TLS
// server name); with `plaintext` the service is reached with prior-knowledge
// cleartext HTTP/2 instead of TLS. A listening failure is returned unchanged
// and leaves nothing running. Logs "login relay listening".
core::Result<std::shared_ptr<Relay>> startRelay(std::string_view upstream, bool plaintext,
                                                core::Logger& log,
                                                const Options& options = {});

}  // namespace morrow::relay
