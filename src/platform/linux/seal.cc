// Data protection for Linux: AES-256-GCM under a key derived from a per-user
// secret and the machine id. The secret file is the per-user part (owner-only,
// so another user cannot read it); the machine id binds it to this machine.
#include "platform/linux/seal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "core/path.h"
#include "core/text.h"
#include "platform/file.h"
#include "platform/platform.h"

namespace morrow::platform {
namespace {

constexpr size_t kSecretSize = 32;
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr std::string_view kInfo = "MorrowCompanion seal key";

using core::Result;

// The secret, or an error when it is missing or not kSecretSize bytes.
Result<std::string> readSecret(const std::string& path) {
  auto data = readFile(path);
  if (!data) return core::Fail(data.error());
  if (data->size() != kSecretSize) return core::Fail(errDPAPI);
  return std::move(*data);
}

// Makes the secret on first use, and anew when the file is of the wrong
// size (cut short, written over): such a secret opens nothing, so what was
// sealed under it is lost either way. The new secret is written whole to a
// private temporary file and then linked or renamed into place, so no one
// ever reads half a secret; when two processes make one at once, both go
// on with the one that ends up in place.
Result<std::string> readOrMakeSecret(const std::string& path) {
  auto existing = readFile(path);
  if (existing && existing->size() == kSecretSize) return std::move(*existing);
  if (!existing && !existing.error().Is(core::ErrNotExist)) return core::Fail(errDPAPI);
  const bool replace = existing.has_value();
  if (path.empty() || makeDirs(core::dirName(path), 0700)) return core::Fail(errDPAPI);
  std::string tmp = path + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);  // 0600
  if (fd < 0) return core::Fail(errDPAPI);
  std::string secret = core::RandomBytes(kSecretSize);
  bool ok = write(fd, secret.data(), secret.size()) == static_cast<ssize_t>(secret.size()) &&
            fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  // A missing secret is linked in (the first process to get there wins); a
  // broken one is renamed over.
  bool placed =
      ok && (replace ? ::rename(tmp.c_str(), path.c_str()) : ::link(tmp.c_str(), path.c_str())) == 0;
  int placeErr = errno;
  unlink(tmp.c_str());
  if (placed && !replace) return secret;
  if (placed || (ok && placeErr == EEXIST)) return readSecret(path);
  return core::Fail(errDPAPI);
}

Result<std::string> machineId(const std::string& path) {
  auto data = readFile(path);
  if (!data) return core::Fail(errDPAPI);
  std::string id(core::TrimSpace(*data));
  if (id.empty()) return core::Fail(errDPAPI);
  return id;
}

Result<std::string> deriveKey(const SealKeyFiles& files, bool create) {
  auto secret = create ? readOrMakeSecret(files.secret) : readSecret(files.secret);
  if (!secret) return core::Fail(errDPAPI);
  auto id = machineId(files.machineId);
  if (!id) return core::Fail(errDPAPI);

  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        EVP_KDF_free);
  if (!kdf) return core::Fail(errDPAPI);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> kctx(EVP_KDF_CTX_new(kdf.get()),
                                                                EVP_KDF_CTX_free);
  if (!kctx) return core::Fail(errDPAPI);
  std::string info(kInfo);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret->data(), secret->size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, id->data(), id->size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string key(kKeySize, '\0');
  if (EVP_KDF_derive(kctx.get(), reinterpret_cast<unsigned char*>(key.data()), key.size(),
                     params) != 1) {
    return core::Fail(errDPAPI);
  }
  return key;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

SealKeyFiles defaultSealKeyFiles() {
  std::string base = dataBase();
  SealKeyFiles f;
  // With no home at all, no secret: a path relative to whatever folder the
  // companion was started in would hand the secret to that folder.
  if (!base.empty())
    f.secret = core::joinPath(core::joinPath(base, "MorrowCompanion"), "seal.key");
  // systemd's file, else the older D-Bus copy that some systems keep alone.
  f.machineId = access("/etc/machine-id", R_OK) == 0 ? "/etc/machine-id"
                                                      : "/var/lib/dbus/machine-id";
  return f;
}

Result<std::string> sealWith(const SealKeyFiles& files, std::string_view plain,
                             std::string_view entropy) {
  auto key = deriveKey(files, /*create=*/true);
  if (!key) return core::Fail(errDPAPI);
  std::string out = core::RandomBytes(kNonceSize);
  out.resize(kNonceSize + plain.size() + kTagSize);
  unsigned char* ct = bytes(out) + kNonceSize;

  CipherCtx c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, fin = 0;
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, bytes(*key), bytes(out)) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &n, bytes(entropy), static_cast<int>(entropy.size())) != 1 ||
      EVP_EncryptUpdate(c.get(), ct, &n, bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), ct + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, ct + plain.size()) != 1) {
    return core::Fail(errDPAPI);
  }
  return out;
}

Result<std::string> openWith(const SealKeyFiles& files, std::string_view sealed,
                             std::string_view entropy) {
  if (sealed.size() < kNonceSize + kTagSize) return core::Fail(errDPAPI);
  auto key = deriveKey(files, /*create=*/false);
  if (!key) return core::Fail(errDPAPI);
  std::string_view nonce = sealed.substr(0, kNonceSize);
  std::string_view ct = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::string out(ct.size(), '\0');

  CipherCtx c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, fin = 0;
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, bytes(*key), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(c.get(), nullptr, &n, bytes(entropy), static_cast<int>(entropy.size())) != 1 ||
      EVP_DecryptUpdate(c.get(), bytes(out), &n, bytes(ct), static_cast<int>(ct.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, bytes(tag)) != 1 ||
      EVP_DecryptFinal_ex(c.get(), bytes(out) + n, &fin) != 1) {
    return core::Fail(errDPAPI);
  }
  return out;
}

Result<std::string> protect(std::string_view plain, std::string_view entropy) {
  return sealWith(defaultSealKeyFiles(), plain, entropy);
}

Result<std::string> unprotect(std::string_view sealed, std::string_view entropy) {
  return openWith(defaultSealKeyFiles(), sealed, entropy);
}

}  // namespace morrow::platform
