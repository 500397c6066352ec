// The manifest's detached Ed25519 signature and its public key.
#include <memory>

#include <openssl/evp.h>

#include "core/text.h"
#include "updates/manifest.h"
#include "updates/unicode.h"

namespace morrow::updates {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kSignatureSize = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Plain Ed25519 (no pre-hash, no context) over the message as given.
bool ed25519Verify(std::string_view key, std::string_view message, std::string_view sig) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace

core::Result<PublicKey> ParsePublicKey(std::string_view text) {
  auto key = core::Unbase64(trimUnicodeSpace(text));
  if (!key || key->size() != kKeySize)
    return core::Fail(core::Error::New("not a base64 Ed25519 public key"));
  return *key;
}

core::Error Verify(std::string_view key, std::string_view document, std::string_view signature) {
  if (key.size() != kKeySize) return core::Error::New("no public key to check the manifest with");
  auto sig = core::Unbase64(trimUnicodeSpace(signature));
  if (!sig || sig->size() != kSignatureSize)
    return core::Error::New("the manifest's signature does not read");
  // A key that is not a point on the curve cannot have made any signature.
  if (!ed25519Verify(key, document, *sig))
    return core::Error::New("the manifest's signature is not Oru: Morrow's");
  return {};
}

}  // namespace morrow::updates
