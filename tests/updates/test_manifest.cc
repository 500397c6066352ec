/*
 * Supplies the shared fixtures for the update tests: a manifest whose fields pass every validation
 * rule, the JSON text that matches it, and an Ed25519 signer. Each digest is one lowercase hex
 * letter repeated 64 times, a different letter per file, and every size stays under the 1 GiB
 * download cap and the 16 GiB content cap that the validation tests enforce. Signer owns an
 * OpenSSL key through a private Key struct that the constructor creates and the destructor frees,
 * which is why copying is deleted. publicKey, sign and sigFile only read that key.
 */
#include "updates/test_manifest.h"

#include <stdexcept>

#include <openssl/evp.h>

#include "core/text.h"

namespace morrow::updates::testsupport {

Manifest validManifest() {
  Manifest m;
  m.Schema = 1;
  // Dereferences the parse result without a check, so this text must stay a valid RFC 3339 time.
  m.Published = *parseTimestamp("2024-05-01T12:30:00Z");
  m.Companion = {"2.0.1", "https://morrow.example/download/MorrowCompanion-2.0.1.exe",
                 std::string(64, 'a'), 9000000};
  // This URL is relative, which Validate accepts; it is read against the manifest's own address.
  m.CompanionLinux = updates::Companion{"2.0.1", "releases/morrow-companion-2.0.1.tar.gz",
                                        std::string(64, 'b'), 8000000};
  m.Content.Version = "2024.05.01-1";
  m.Content.FileName = "0_OruMorrow.dbc";
  m.Content.Dir = "Game/ORU/Plugins/DesignDataPlugin/Generated/Client";
  // The base and content names differ beyond case, and the base is not the content name plus .tmp,
  // so neither collision rule fires.
  m.Content.Base = {"0_ClientDesignData.dbc", std::string(64, 'c'), 500000000};
  m.Content.Target = {std::string(64, 'd'), 510000000};
  m.Content.Patch = {"patches/content-2024.05.01-1.patch", std::string(64, 'e'), 20000000};
  return m;
}

const std::string_view kValidDocument = R"({
  "schema": 1,
  "published": "2024-05-01T12:30:00Z",
  "companion": {
    "version": "2.0.1",
    "url": "https://morrow.example/download/MorrowCompanion-2.0.1.exe",
    "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "size": 9000000
  },
  "companionLinux": {
    "version": "2.0.1",
    "url": "releases/morrow-companion-2.0.1.tar.gz",
    "sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
    "size": 8000000
  },
  "content": {
    "version": "2024.05.01-1",
    "fileName": "0_OruMorrow.dbc",
    "dir": "Game/ORU/Plugins/DesignDataPlugin/Generated/Client",
    "base": {
      "fileName": "0_ClientDesignData.dbc",
      "sha256": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
      "size": 500000000
    },
    "target": {
      "sha256": "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",
      "size": 510000000
    },
    "patch": {
      "url": "patches/content-2024.05.01-1.patch",
      "sha256": "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
      "size": 20000000
    }
  }
}
)";

struct Signer::Key {
  EVP_PKEY* pkey;
};

// EVP_PKEY_Q_keygen with no library context and no properties makes a new key from the default
// provider and returns null on failure.
Signer::Signer() : key_(new Key{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")}) {
  if (!key_->pkey) throw std::runtime_error("Ed25519 key generation failed");
}

Signer::~Signer() {
  EVP_PKEY_free(key_->pkey);
  delete key_;
}

std::string Signer::publicKey() const {
  std::string out(32, '\0');
  // len goes in as the buffer size and comes back as the number of bytes written; a raw Ed25519
  // public key fills all 32.
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key_->pkey, reinterpret_cast<unsigned char*>(out.data()), &len) != 1)
    throw std::runtime_error("no raw public key");
  return out;
}

std::string Signer::sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 takes no separate digest, so the digest argument is null and the whole message goes to
  // EVP_DigestSign in one call. The && chain stops at the first failure and leaves ctx to be freed
  // below.
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  // The length is checked as well, so a signature shorter than 64 bytes never reaches a caller.
  if (!ok || len != 64) throw std::runtime_error("Ed25519 signing failed");
  return sig;
}

std::string Signer::sigFile(std::string_view document) const {
  // The signature is base64-encoded and ended by one line feed, the form a .sig file holds.
  return core::Base64(sign(document)) + "\n";
}

}  // namespace morrow::updates::testsupport
