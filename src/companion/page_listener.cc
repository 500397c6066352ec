#include "companion/page_listener.h"

#include <fmt/format.h>

#include "platform/inherit.h"

namespace morrow::companion {

namespace asio = boost::asio;
using asio::ip::tcp;

core::Result<tcp::acceptor> listenPage(asio::io_context& io, int64_t port) {
  if (port < 0 || port > 65535) {
    return core::Fail(core::Errorf("listen tcp: address {}: invalid port", port));
  }
  tcp::endpoint at(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  tcp::acceptor listener(io);
  boost::system::error_code ec;
  auto fail = [&](std::string_view op) {
    return core::Fail(core::Error::FromErrno(
        ec.value(), fmt::format("listen tcp 127.0.0.1:{}: {}", port, op)));
  };
  if (listener.open(at.protocol(), ec)) return fail("socket");
  if (auto err = platform::keepFromChildren(listener.native_handle())) {
    return core::Fail(core::Errorf("listen tcp 127.0.0.1:{}: {}", port, err));
  }
  // As servers do on Unix: a restart may bind while old connections linger
  // in TIME_WAIT; a live listener on the port still makes bind fail.
  listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (listener.bind(at, ec)) return fail("bind");
  if (listener.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen");
  return listener;
}

std::string listenerHost(const tcp::acceptor& listener) {
  boost::system::error_code ec;
  auto at = listener.local_endpoint(ec);
  return fmt::format("127.0.0.1:{}", ec ? 0 : at.port());
}

}  // namespace morrow::companion
