// A published content version: the signed manifest pair that the account
// site serves at "/downloads/manifest.json" and "manifest.json.sig".
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "updates/manifest.h"

namespace morrow::publish {

// Where the stock file and the content file sit under the game's root.
inline constexpr std::string_view kDefaultContentDir = "Game/ORU/Plugins/DesignDataPlugin/Generated/Client";

struct PublicationInput {
  std::string keyPath;         // the realm's private key file
  std::string contentVersion;  // shown to players
  std::string stockPath, targetPath, patchPath;
  std::string patchURL;  // where the site serves the patch (may be relative to the manifest)
  std::string contentDir = std::string(kDefaultContentDir);
  std::string fileName;  // the content file's name; the target's name when empty
  std::string baseName;  // the stock file's name; the stock path's name when empty
  // The current companion release, described by its file.
  std::string companionVersion, companionURL, companionPath;
  std::string outDir;  // receives manifest.json and manifest.json.sig
};

// Fills every member of a manifest from the files (sizes and digests; the
// publication time is now), checks that the patch turns this stock file
// into this target, validates the manifest as the companion does, and writes
// manifest.json (Marshal's bytes) and manifest.json.sig (signed with the
// key) into outDir, which is made when missing. Neither file may exist
// already; on any failure neither is left behind. The written pair is read
// back with the companion's reader before it is reported done. Returns the
// manifest written.
core::Result<updates::Manifest> publishManifest(const PublicationInput& in);

// Reads dir/manifest.json and dir/manifest.json.sig with the companion's own
// reader (signature checked with the base64 public key, then validated).
core::Result<updates::Manifest> verifyPublished(const std::string& dir, const std::string& publicKey);

}  // namespace morrow::publish
