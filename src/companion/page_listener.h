// The page's TCP listener on the loopback interface. Start-up opens it before
// anything else depends on the port, so a port in use is a start-up error;
// the page server then takes the open acceptor over.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.h"

namespace morrow::companion {

// Listens on 127.0.0.1:port; 0 lets the system choose a free port. Errors
// read "listen tcp 127.0.0.1:<port>: address already in use" (or
// "listen tcp: address <port>: invalid port" outside 0..65535).
core::Result<boost::asio::ip::tcp::acceptor> listenPage(boost::asio::io_context& io,
                                                         int64_t port);

// The listener's address as the page uses it: "127.0.0.1:<port>".
std::string listenerHost(const boost::asio::ip::tcp::acceptor& listener);

}  // namespace morrow::companion
