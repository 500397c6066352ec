// The launch data: the settings the game client asks for when it opens its
// session (where to log in, with which ticket, and the fixed values its
// login and anti-cheat layers expect).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "build_config.h"
#include "tether/message.h"

namespace morrow::launcher {

// Launch data, key to value; keys are ascending, as a message's tags are.
using LaunchData = tether::TagMap;

// Supplies the launch data for one request; it may block (a ticket fetch).
using DataFunc = std::function<LaunchData()>;

// The metadata key the client sends with its login calls; the value is the
// build's metadata word.
inline constexpr std::string_view kMetadataKey = "x-ics-magic";

// The client's anti-cheat identifiers (build settings), the same for every
// player of this realm.
inline constexpr std::string_view kAntiCheatProductKey = "anticheat_product_id";
inline constexpr std::string_view kAntiCheatProductID = build::antiCheatProduct;
inline constexpr std::string_view kAntiCheatSandboxKey = "anticheat_sandbox_id";
inline constexpr std::string_view kAntiCheatSandboxID = build::antiCheatSandbox;

// A new launch-data map: "auth_endpoint" = loginEndpoint (the login relay's
// "127.0.0.1:port"), "auth_token" = token (empty when none could be fetched),
// the "morrow" filler under "refresh_token" and "auth0_accesstoken" (no real
// token travels there), "user_agent_prefix" "ORU/1.0", the metadata key and
// word under "grpc_metadata_magic_key" and "grpc_metadata_magic_val", and the
// two anti-cheat identifiers.
LaunchData Data(std::string_view loginEndpoint, std::string_view token);

}  // namespace morrow::launcher
