// A valid manifest and its document, and an Ed25519 signer, for the tests.
#pragma once

#include <string>
#include <string_view>

#include "updates/manifest.h"

namespace morrow::updates::testsupport {

// A manifest that passes every rule, with a Linux release.
Manifest validManifest();

// validManifest() as Marshal writes it, byte for byte.
extern const std::string_view kValidDocument;

// A fresh Ed25519 key pair.
class Signer {
 public:
  Signer();
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // The raw 32-byte public key.
  std::string publicKey() const;
  // The raw 64-byte signature over `message`.
  std::string sign(std::string_view message) const;
  // The ".sig" file for `document`: base64 of the signature and a line feed.
  std::string sigFile(std::string_view document) const;

 private:
  struct Key;
  Key* key_;
};

}  // namespace morrow::updates::testsupport
