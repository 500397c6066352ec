/*
 * Builds the launch-data map the game client reads at session start, combining the per-call login
 * endpoint and token with the realm's fixed values and constant filler entries.
 */
#include "launcher/data.h"

namespace morrow::launcher {

LaunchData Data(std::string_view loginEndpoint, std::string_view token,
                const RealmConstants& realm) {
  // The entries are listed in any order; the map holds its keys ascending.
  return LaunchData{
      {"auth_endpoint", std::string(loginEndpoint)},
      {"auth_token", std::string(token)},
      {"refresh_token", "morrow"},
      {"auth0_accesstoken", "morrow"},
      {"user_agent_prefix", "ORU/1.0"},
      {"grpc_metadata_magic_key", std::string(kMetadataKey)},
      {"grpc_metadata_magic_val", realm.metadataWord},
      {std::string(kAntiCheatProductKey), realm.antiCheatProduct},
      {std::string(kAntiCheatSandboxKey), realm.antiCheatSandbox},
  };
}

}  // namespace morrow::launcher
