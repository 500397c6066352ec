// The launch data: the settings the game client asks for when it opens its
// session (where to log in, with which ticket, and the fixed values its
// login and anti-cheat layers expect).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "tether/message.h"

namespace morrow::launcher {

// Launch data, key to value; keys are ascending, as a message's tags are.
using LaunchData = tether::TagMap;

// Supplies the launch data for one request; it may block (a ticket fetch).
using DataFunc = std::function<LaunchData()>;

// The metadata key the client sends with its login calls; the value is the
// realm's metadata word.
inline constexpr std::string_view kMetadataKey = "x-ics-magic";

// The keys of the client's anti-cheat identifiers.
inline constexpr std::string_view kAntiCheatProductKey = "anticheat_product_id";
inline constexpr std::string_view kAntiCheatSandboxKey = "anticheat_sandbox_id";

// The values of the launch data that are the same for every player of a
// realm. The program passes its build settings.
struct RealmConstants {
  std::string metadataWord;      // under "grpc_metadata_magic_val"
  std::string antiCheatProduct;  // under kAntiCheatProductKey
  std::string antiCheatSandbox;  // under kAntiCheatSandboxKey
};

// A new launch-data map: "auth_endpoint" = loginEndpoint (the login relay's
// "127.0.0.1:port"), "auth_token" = token (empty when none could be fetched),
// the "morrow" filler under "refresh_token" and "auth0_accesstoken" (no real
// token travels there), "user_agent_prefix" "ORU/1.0", the metadata key and
// the realm's word under "grpc_metadata_magic_key" and
// "grpc_metadata_magic_val", and the realm's two anti-cheat identifiers.
LaunchData Data(std::string_view loginEndpoint, std::string_view token,
                const RealmConstants& realm);

}  // namespace morrow::launcher
