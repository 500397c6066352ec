#include "updates/hash.h"

#include <cstdlib>
#include <memory>

#include <openssl/evp.h>

#include "core/text.h"
#include "platform/file.h"

namespace morrow::updates {
namespace {

// Large enough that a read costs little next to hashing it, small enough to
// stay in the CPU's caches.
constexpr size_t kBlock = 1 << 20;

// One SHA-256 computation over OpenSSL's EVP interface (which picks the
// CPU's SHA instructions where there are any).
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) abort();
  }
  void update(const char* p, size_t n) {
    if (EVP_DigestUpdate(ctx_.get(), p, n) != 1) abort();
  }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) abort();
    return core::Hex(std::string_view(reinterpret_cast<const char*>(md), len));
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

}  // namespace

Hash HashReader(const Reader& in) {
  Sha256 sha;
  Hash h;
  auto buf = std::make_unique_for_overwrite<char[]>(kBlock);
  for (;;) {
    auto n = in(buf.get(), kBlock);
    if (!n) {
      h.err = n.error();
      return h;
    }
    if (*n == 0) break;
    sha.update(buf.get(), *n);
    h.size += static_cast<int64_t>(*n);
  }
  h.sha256 = sha.hex();
  return h;
}

Hash HashFile(const std::string& path) {
  // Read once, in order: the system may read ahead generously.
  auto f = platform::File::Open(path, platform::File::Access::Sequential);
  if (!f) {
    Hash h;
    h.err = f.error();
    return h;
  }
  return HashReader([&f](char* buf, size_t len) { return f->Read({buf, len}); });
}

}  // namespace morrow::updates
