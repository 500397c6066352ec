#include "support/fake_downloads.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "core/text.h"

namespace morrow::testsupport {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

Pkey fromSeed(const std::string& seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
  if (!key) throw std::runtime_error("ed25519 key");
  return key;
}

}  // namespace

ManifestKey::ManifestKey() : ManifestKey(core::RandomBytes(32)) {}

ManifestKey ManifestKey::Load(const std::string& pemFile) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(pemFile.c_str(), "r"), fclose);
  if (!f) throw std::runtime_error("open " + pemFile);
  Pkey key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
  unsigned char seed[32];
  size_t len = sizeof seed;
  if (!key || EVP_PKEY_get_raw_private_key(key.get(), seed, &len) != 1 || len != sizeof seed)
    throw std::runtime_error("not an Ed25519 private key: " + pemFile);
  return ManifestKey(std::string(reinterpret_cast<const char*>(seed), len));
}

ManifestKey::ManifestKey(std::string seed) : seed_(std::move(seed)) {
  Pkey key = fromSeed(seed_);
  unsigned char pub[32];
  size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(key.get(), pub, &len) != 1 || len != 32)
    throw std::runtime_error("ed25519 public key");
  public_ = core::Base64(std::string_view(reinterpret_cast<const char*>(pub), len));
}

std::string ManifestKey::Sign(std::string_view document) const {
  Pkey key = fromSeed(seed_);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  unsigned char sig[64];
  size_t len = sizeof sig;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), sig, &len, reinterpret_cast<const unsigned char*>(document.data()),
                     document.size()) != 1)
    throw std::runtime_error("ed25519 sign");
  return core::Base64(std::string_view(reinterpret_cast<const char*>(sig), len)) + "\n";
}

void FakeDownloads::Publish(std::string_view document) {
  PublishSigned(std::string(document), key_.Sign(document));
}

void FakeDownloads::PublishSigned(std::string document, std::string signature) {
  http_.Serve("GET", std::string(kManifestPath),
              Reply::Text(std::move(document), "application/json"));
  http_.Serve("GET", std::string(kSignaturePath), Reply::Text(std::move(signature)));
}

std::string FakeDownloads::ServeFile(std::string path, std::string bytes) {
  std::string url = http_.url(path);
  http_.Serve("GET", std::move(path), File(std::move(bytes)));
  return url;
}

Reply FakeDownloads::File(std::string bytes) {
  return Reply::Text(std::move(bytes), "application/octet-stream");
}

}  // namespace morrow::testsupport
