// The launcher's answers to the game client's tether requests.
#pragma once

#include "launcher/data.h"
#include "tether/server.h"

namespace morrow::launcher {

// The tether Handler over a launch-data function. dataFor is called once for
// each request whose reply carries launch data (the session requests and
// "request_game_client_connection_info"), and for no other. Then:
//   "request_open_session" / "request_close_session": one reply named as the
//     request, whose tags are the launch data and whose DataBytes are a
//     SessionReply with RequestType 1 (open) or 2 (close);
//   another "request_<x>": one reply "reply_<x>" with "result" = "ok", the
//     request's DataString and its other tags copied over (a "result" tag of
//     the request wins); for "request_game_client_connection_info" also
//     "ics_host" and "ics_port", the parts of "auth_endpoint" around its
//     first ":";
//   any other name: no reply.
tether::Handler HandlerFunc(DataFunc dataFor);

}  // namespace morrow::launcher
