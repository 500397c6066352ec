/*
 * Starts the relay: parses the upstream setting into a server configuration, listens, runs the
 * server's thread, and hands back a Relay whose destructor closes it.
 */
#include "relay/relay.h"

#include "relay/server.h"

namespace morrow::relay {

Relay::Relay(std::string addr, std::shared_ptr<Server> server)
    : Addr(std::move(addr)), srv(std::move(server)) {}

Relay::~Relay() { Close(); }

void Relay::Close() { srv->Close(); }

// A friend of Relay, so only this file can reach its private constructor; std::make_shared could
// not.
class RelayAccess {
 public:
  static std::shared_ptr<Relay> Make(std::string addr, std::shared_ptr<Server> srv) {
    return std::shared_ptr<Relay>(new Relay(std::move(addr), std::move(srv)));
  }
};

core::Result<std::shared_ptr<Relay>> startRelay(std::string_view upstream, bool plaintext,
                                                core::Logger& log, const Options& options) {
  UpstreamConfig cfg;
  cfg.upstream.assign(upstream);
  // Splits at the first colon: "login:8443" gives host "login" and port "8443"; with no colon the
  // port follows plaintext, 80 or 443.
  size_t colon = upstream.find(':');
  cfg.host.assign(upstream.substr(0, colon));
  if (colon != std::string_view::npos)
    cfg.port.assign(upstream.substr(colon + 1));
  else
    cfg.port = plaintext ? "80" : "443";
  cfg.plaintext = plaintext;
  cfg.pingIdle = options.pingIdle;
  cfg.pingWait = options.pingWait;
  cfg.connectTimeout = options.connectTimeout;
  ClientLimits limits{options.headerTimeout, options.idleTimeout, options.bodyTimeout,
                      options.maxConnections};

  auto srv = std::make_shared<Server>(std::move(cfg), limits, log);
  auto addr = srv->Listen(options.trustFile);
  // A listen failure returns before Run, so no thread is started.
  if (!addr) return core::Fail(addr.error());
  srv->Run();
  log.Info("login relay listening",
           {{"addr", *addr}, {"upstream", std::string(upstream)}, {"tls", !plaintext}});
  return RelayAccess::Make(std::move(*addr), std::move(srv));
}

}  // namespace morrow::relay
