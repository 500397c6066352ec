// The tether serve loop: one UDP socket, one datagram at a time.
#pragma once

#include <memory>

#include "core/context.h"
#include "core/log.h"
#include "launcher/data.h"
#include "platform/udp_socket.h"

namespace morrow::launcher {

// Serves the tether on a bound socket until ctx ends: reads each datagram
// into one 65,536-byte buffer, drops it unless its sender's socket belongs
// to this user (the first one dropped is logged), hands it to a tether
// Server built over
// HandlerFunc(dataFor) with its sender (an IPv4 sender in IPv6 form as plain
// IPv4) and the time, and sends back what the server returns; a failed send
// is ignored. When ctx ends the socket is closed, which ends the blocked
// read: that is a stop, not an error. Any other read error ends the loop and
// is returned; the socket then stays open until ctx ends. A null log
// discards the records; otherwise it must outlive ctx's end.
core::Error ServeFunc(const core::Context& ctx, std::shared_ptr<platform::UdpSocket> socket,
                      DataFunc dataFor, core::Logger* log);

}  // namespace morrow::launcher
