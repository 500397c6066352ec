#include "launcher/data.h"

#include "build_config.h"

namespace morrow::launcher {

LaunchData Data(std::string_view loginEndpoint, std::string_view token) {
  return LaunchData{
      {"auth_endpoint", std::string(loginEndpoint)},
      {"auth_token", std::string(token)},
      {"refresh_token", "morrow"},
      {"auth0_accesstoken", "morrow"},
      {"user_agent_prefix", "ORU/1.0"},
      {"grpc_metadata_magic_key", std::string(kMetadataKey)},
      {"grpc_metadata_magic_val", std::string(build::metadataWord)},
      {std::string(kAntiCheatProductKey), std::string(kAntiCheatProductID)},
      {std::string(kAntiCheatSandboxKey), std::string(kAntiCheatSandboxID)},
  };
}

}  // namespace morrow::launcher
