/*
 * Keeps only the 32-byte Ed25519 seed and rebuilds an OpenSSL key from it in each operation that
 * needs one, freeing it through unique_ptr deleters. Load parses a PEM private key and extracts
 * the seed. WriteNew writes the seed back as PEM through writeNewFile with mode 0600. PublicKey
 * and Sign derive the base64 public key and the signature line.
 */
#include "publish/realm_key.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>

#include "core/text.h"
#include "platform/file.h"
#include "publish/output.h"

namespace morrow::publish {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Private keys are at most a few hundred bytes; a larger file is not one.
constexpr int64_t kMaxKeyFile = 16 << 10;

// Throws instead of returning an error, so WriteNew, PublicKey and Sign have no error path for
// building the key.
Pkey fromSeed(const std::string& seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
  // A 32-byte seed always makes a key; anything else is a broken OpenSSL.
  if (!key) throw std::runtime_error("OpenSSL cannot make an Ed25519 key");
  return key;
}

}  // namespace

RealmKey RealmKey::Generate() { return RealmKey(core::RandomBytes(32)); }

core::Result<RealmKey> RealmKey::Load(const std::string& path) {
  auto info = platform::fileInfo(path);
  if (!info) return core::Fail(info.error());
  auto notKey = core::Error::New(path + " is not an Ed25519 private key file");
  // A directory, a device or a file over 16384 bytes is refused with the same message as bad
  // content, before any read.
  if (!info->isRegular || info->size > kMaxKeyFile) return core::Fail(notKey);
  auto text = platform::readFile(path);
  if (!text) return core::Fail(text.error());
  // The size fits in int because it was capped at kMaxKeyFile above.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  unsigned char seed[32];
  size_t len = sizeof seed;
  // Another key type, text with no readable private key, or a raw private key not exactly 32 bytes
  // all end in the single notKey error.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519 ||
      EVP_PKEY_get_raw_private_key(key.get(), seed, &len) != 1 || len != sizeof seed) {
    return core::Fail(notKey);
  }
  return RealmKey(std::string(reinterpret_cast<const char*>(seed), len));
}

core::Error RealmKey::WriteNew(const std::string& path) const {
  Pkey key = fromSeed(seed_);
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return core::Error::New("OpenSSL cannot write the key as PEM");
  }
  char* data = nullptr;
  // data points into the BIO's own buffer, so it is written out before bio is freed on return.
  long n = BIO_get_mem_data(bio.get(), &data);
  return writeNewFile(path, std::string_view(data, static_cast<size_t>(n)), 0600,
                      "a key file is never overwritten");
}

std::string RealmKey::PublicKey() const {
  Pkey key = fromSeed(seed_);
  unsigned char pub[32];
  size_t len = sizeof pub;
  EVP_PKEY_get_raw_public_key(key.get(), pub, &len);
  return core::Base64(std::string_view(reinterpret_cast<const char*>(pub), len));
}

std::string RealmKey::Sign(std::string_view document) const {
  Pkey key = fromSeed(seed_);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  unsigned char sig[64];
  size_t len = sizeof sig;
  // Ed25519 signs the whole document in one DigestSign call, with no separate digest, so the
  // digest arguments of the init are null.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), sig, &len, reinterpret_cast<const unsigned char*>(document.data()),
                     document.size()) != 1) {
    throw std::runtime_error("OpenSSL cannot sign with Ed25519");
  }
  return core::Base64(std::string_view(reinterpret_cast<const char*>(sig), len)) + "\n";
}

}  // namespace morrow::publish
