// The update manifest: one small JSON document, published by the account
// site with a detached Ed25519 signature, that names the current companion
// release and says how the realm's content file is built (which stock game
// file, which binary patch, and the SHA-256 digest and size of each).
//
// The companion only ever reads a manifest through Open, which checks the
// signature before it reads any JSON and returns either a verified, valid
// manifest or an error:
//
//   auto key = ParsePublicKey(build::manifestKey);   // 44 base64 characters
//   auto m = Open(*key, document, signature);
//   if (!m) return m.error();        // texts meant for the player
//   auto patchURL = Resolve(manifestURL, m->Content.Patch.URL);
//
// Publishing tools build a Manifest, Validate it and Marshal it, then sign
// the bytes Marshal wrote. Nothing here keeps state or touches the network;
// every call may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "updates/hash.h"       // IWYU pragma: export
#include "updates/timestamp.h"  // IWYU pragma: export
#include "updates/url.h"        // IWYU pragma: export
#include "updates/version.h"    // IWYU pragma: export

namespace morrow::updates {

// Limits, in bytes.
inline constexpr int64_t kMaxManifestSize = 262144;       // the JSON document
inline constexpr int64_t kMaxDownloadSize = 1073741824;   // companion releases, the patch
inline constexpr int64_t kMaxContentSize = 17179869184;   // the stock and the content file
inline constexpr int64_t kSchema = 1;                     // the one format this code reads

// Every SHA256 below is 64 lowercase hex digits; every Size is at least 1.

// A companion release ("companion", "companionLinux").
struct Companion {
  std::string Version;  // "version": major.minor.patch (see ParseVersion)
  std::string URL;      // "url": absolute http(s), or relative to the manifest
  std::string SHA256;   // "sha256": digest of the release file
  int64_t Size = 0;     // "size": at most kMaxDownloadSize

  friend bool operator==(const Companion&, const Companion&) = default;
};

// The stock game file the patch applies to ("base").
struct BaseFile {
  std::string FileName;  // "fileName": a plain file name in Content::Dir
  std::string SHA256;    // "sha256"
  int64_t Size = 0;      // "size": at most kMaxContentSize

  friend bool operator==(const BaseFile&, const BaseFile&) = default;
};

// The content file the patch produces ("target").
struct File {
  std::string SHA256;  // "sha256"
  int64_t Size = 0;    // "size": at most kMaxContentSize

  friend bool operator==(const File&, const File&) = default;
};

// The patch file ("patch").
struct Download {
  std::string URL;     // "url": absolute http(s), or relative to the manifest
  std::string SHA256;  // "sha256"
  int64_t Size = 0;    // "size": at most kMaxDownloadSize

  friend bool operator==(const Download&, const Download&) = default;
};

// The realm's content file ("content").
struct Content {
  std::string Version;   // "version": 1 to 64 bytes, shown to the player
  std::string FileName;  // "fileName": a plain name ending ".dbc" (any case)
  // "dir": folder of the content and the stock file, relative to the game's
  // install root, "/"-separated and clean, e.g.
  // "Game/ORU/Plugins/DesignDataPlugin/Generated/Client".
  std::string Dir;
  BaseFile Base;    // "base"
  File Target;      // "target"
  Download Patch;   // "patch"

  friend bool operator==(const Content&, const Content&) = default;
};

struct Manifest {
  int64_t Schema = 0;  // "schema": must be kSchema
  // "published": when the manifest was published (RFC 3339). The updater
  // refuses a manifest published before the one it holds.
  Timestamp Published;
  updates::Companion Companion;                     // "companion": for Windows
  std::optional<updates::Companion> CompanionLinux;  // "companionLinux": may be absent
  updates::Content Content;                         // "content"

  // The first rule this manifest breaks, as a message for the player, or no
  // error. The rules, in the order they are checked:
  //  1. "manifest schema %d; this companion reads schema %d"
  //  2. "the manifest has no publication time" (Published is the zero instant)
  //  3. "companion version %q is not major.minor.patch"
  //  4. the download rules for "companion" (limit kMaxDownloadSize):
  //       "the %s's SHA-256 %q is not 64 lowercase hex digits"
  //       "the %s's size %d is out of range"
  //       "the %s's URL %q does not read"    (empty, or not RFC 3986)
  //       "the %s's URL %q is not http(s)"   (a relative URL passes)
  //  5. when CompanionLinux is present: "Linux companion version %q is not
  //     major.minor.patch", then the download rules for "Linux companion"
  //  6. "the content has no version" (empty or longer than 64 bytes)
  //  7. "content file %q is not a plain .dbc file name"
  //  8. "base file %q is not a plain file name"
  //  9. "the content would replace the stock %s" (names equal but for case)
  // 10. "content folder %q is not a clean relative path inside the client"
  // 11. "content folder %q has a bad part %q"
  // 12. "the content's base hash or size is missing"
  // 13. "the content's target hash or size is missing"
  // 14. the download rules for "patch" (limit kMaxDownloadSize)
  // A plain name is not empty, ".", ".."; has none of / \ : * ? " < > |;
  // no white space at either end, and does not end in ".".
  core::Error Validate() const;

  // The document publishing tools sign: keys in field order, two-space
  // indentation, "companionLinux" left out when absent, "published" with a
  // fraction only when it is not zero, and a line feed at the end. Fails
  // when a text is not UTF-8 or Published cannot be written as RFC 3339.
  // Marshal does not validate; Parse of the result gives this manifest back.
  core::Result<std::string> Marshal() const;

  // The release for a platform: "windows" gives Companion, "linux" gives
  // CompanionLinux (which may be absent), any other name none.
  std::optional<updates::Companion> CompanionFor(std::string_view platform) const;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// A 32-byte Ed25519 public key, raw.
using PublicKey = std::string;

// Reads a public key written in padded standard base64 (44 characters);
// white space around it is ignored. Anything that does not decode to exactly
// 32 bytes fails with "not a base64 Ed25519 public key".
core::Result<PublicKey> ParsePublicKey(std::string_view text);

// Checks `signature` (the ".sig" file: a 64-byte Ed25519 signature in padded
// standard base64, white space around it ignored) over `document`, byte for
// byte as received. Plain Ed25519 (RFC 8032): no pre-hashing, no context.
// Errors, in the order checked:
//   "no public key to check the manifest with"       (key not 32 bytes)
//   "the manifest's signature does not read"         (not base64 of 64 bytes)
//   "the manifest's signature is not Oru: Morrow's"  (it does not hold)
core::Error Verify(std::string_view key, std::string_view document, std::string_view signature);

// Reads a document without checking any signature: fails with "the manifest
// is %d bytes, more than %d" past kMaxManifestSize (before reading any JSON),
// "the manifest does not read: %w" when the JSON does not read into a
// Manifest, else with Validate's error unchanged. JSON keys match without
// regard to case, unknown keys are ignored, null or a missing key leaves the
// field empty, and a value of the wrong type does not read.
core::Result<Manifest> Parse(std::string_view document);

// Verify, then Parse: a document whose signature fails is never read as
// JSON. The one way the companion reads a manifest.
core::Result<Manifest> Open(std::string_view key, std::string_view document,
                            std::string_view signature);

}  // namespace morrow::updates
