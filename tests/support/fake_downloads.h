// The account site's download endpoints for tests: the signed update
// manifest at "/downloads/manifest.json", its ".sig" beside it, and patch
// files, served by a FakeSite (plain, or a FakeAccountSite's http()).
//
// Manifests are signed with a key pair the test makes (ManifestKey); the
// updater under test is given its public key. Everything else is scripted
// on the FakeSite itself: Queue a Reply in front of a path for the next
// request (a status, a delay, a body of another size, a false or missing
// Content-Length, a redirect, a hang-up), or Serve one for every request.
//
//   FakeSite http;
//   FakeDownloads site(http);
//   site.Publish(document);                       // manifest + signature
//   site.ServeFile("/downloads/patches/p1.patch", patch);
//   http.Queue("GET", FakeDownloads::kSignaturePath, Reply::Status(404));
//   opts.key = site.key().publicKey();
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "publish/realm_key.h"
#include "support/fake_site.h"

namespace morrow::testsupport {

// A fresh Ed25519 key pair.
class ManifestKey {
 public:
  ManifestKey();
  // The key pair in an Ed25519 private key file (PEM), such as the one a
  // test build makes for the program to trust. Throws when it does not read.
  static ManifestKey Load(const std::string& pemFile);

  // The public key in padded standard base64 (44 characters).
  const std::string& publicKey() const { return public_; }
  // A ".sig" file for `document`: the 64-byte signature in padded standard
  // base64 and a closing line feed.
  std::string Sign(std::string_view document) const;

 private:
  explicit ManifestKey(publish::RealmKey key);

  publish::RealmKey key_;  // the publisher's own key type, so tests sign as a realm does
  std::string public_;     // base64
};

class FakeDownloads {
 public:
  static constexpr std::string_view kManifestPath = "/downloads/manifest.json";
  static constexpr std::string_view kSignaturePath = "/downloads/manifest.json.sig";

  explicit FakeDownloads(FakeSite& http) : http_(http) {}
  // Signs with `key` instead of a fresh key pair.
  FakeDownloads(FakeSite& http, ManifestKey key) : http_(http), key_(std::move(key)) {}

  FakeSite& http() { return http_; }
  const ManifestKey& key() const { return key_; }
  // The manifest's address on this site.
  std::string manifestURL() const { return http_.url(kManifestPath); }

  // Serves `document` and its signature made with key() from now on.
  void Publish(std::string_view document);
  // Serves `document` with any signature text (another key's, damaged).
  void PublishSigned(std::string document, std::string signature);
  // Serves `bytes` at `path` from now on; returns its full URL.
  std::string ServeFile(std::string path, std::string bytes);

  // A binary file reply, for Queue or Serve.
  static Reply File(std::string bytes);

 private:
  FakeSite& http_;
  ManifestKey key_;
};

}  // namespace morrow::testsupport
