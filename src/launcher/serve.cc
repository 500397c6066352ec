#include "launcher/serve.h"

#include <chrono>
#include <utility>
#include <vector>

#include "launcher/handler.h"
#include "tether/server.h"

namespace morrow::launcher {

core::Error ServeFunc(const core::Context& ctx, std::shared_ptr<platform::UdpSocket> socket,
                      DataFunc dataFor, core::Logger* log) {
  if (!log) log = &core::Logger::Discard();
  auto server = tether::NewServer(HandlerFunc(std::move(dataFor)), log);

  // The socket closes when the context ends, however the loop has ended; the
  // registration keeps the socket alive until then.
  ctx.OnDone([socket] { socket->Close(); });

  std::vector<char> buf(65536);
  bool toldOfStranger = false;
  for (;;) {
    platform::UdpEndpoint from;
    auto n = socket->ReadFrom(buf.data(), buf.size(), &from);
    if (!n) {
      if (ctx.Done()) return {};
      return n.error();
    }
    // The port is on the client's command line, which every local user can
    // read: only the player's own programs get answers (and the ticket).
    if (!platform::sentByThisUser(from)) {
      if (!std::exchange(toldOfStranger, true)) {
        log->Warn("tether datagrams from another user's socket ignored", {{"from", from.String()}});
      }
      continue;
    }
    auto replies = server.Handle(tether::Peer{from.address(), from.port()},
                                 std::string_view(buf.data(), *n),
                                 std::chrono::system_clock::now());
    // A reply that cannot be sent is like a lost datagram: the client
    // retransmits its request.
    for (const auto& d : replies) (void)socket->WriteTo(d, from);
  }
}

}  // namespace morrow::launcher
