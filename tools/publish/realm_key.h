// The realm's manifest signing key: an Ed25519 key pair kept in a private
// key file (PKCS #8 PEM, as `openssl genpkey -algorithm ed25519` writes),
// owner-only. Its public half, in padded standard base64, is what a
// companion build trusts (the MORROW_MANIFEST_KEY build setting).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace morrow::publish {

class RealmKey {
 public:
  // A fresh key pair from the system's cryptographic random source.
  static RealmKey Generate();
  // Reads a private key file. A file that is not an Ed25519 private key in
  // PEM fails with "<path> is not an Ed25519 private key file" (a public key,
  // another kind of key, anything else); one that cannot be read keeps the
  // file system's error.
  static core::Result<RealmKey> Load(const std::string& path);

  // Writes the private key to a new file, owner read-write (0600): fails
  // with "<path> exists already; a key file is never overwritten" when
  // anything stands at path. The file appears whole or not at all.
  core::Error WriteNew(const std::string& path) const;

  // The 32-byte public key in padded standard base64 (44 characters).
  std::string PublicKey() const;
  // A ".sig" file for document: the 64-byte plain Ed25519 signature in
  // padded standard base64 and a line feed.
  std::string Sign(std::string_view document) const;

 private:
  explicit RealmKey(std::string seed) : seed_(std::move(seed)) {}
  std::string seed_;  // the 32-byte private seed
};

}  // namespace morrow::publish
